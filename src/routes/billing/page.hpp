#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "portal/settings.hpp"
#include "routes/billing/handlers.hpp"

namespace account_web::routes::billing {

// The values of the page head that come from the deployment, not from the user. Written unescaped.
struct PageSettings {
    std::string font_css_origin;
    std::string font_file_origin;
    std::string public_host;
    std::string public_origin;
    std::string product_site_url;

    static PageSettings from(const portal::Settings& settings);
};

// The billing page, rendered from templates/billing.html (compiled into the binary) with the user's plan
// HTML-escaped. The "free" and "pro" pages are rendered once, when the page is built; any other plan text
// is rendered on each call. Nothing changes after construction, so any number of threads may render at once.
class BillingPage {
public:
    static Result<std::shared_ptr<const BillingPage>> create(PageSettings settings);

    Result<std::string> render(const BillingTemplate& model) const;

    explicit BillingPage(PageSettings settings);

private:
    Result<std::string> render_fresh(const BillingTemplate& model) const;

    PageSettings settings_;
    Result<std::string> free_page_;
    Result<std::string> pro_page_;
};

}  // namespace account_web::routes::billing
