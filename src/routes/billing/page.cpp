#include "routes/billing/page.hpp"

#include <kainjow/mustache.hpp>

namespace account_web::embedded {
extern const std::string_view billing_page_template;
}

namespace account_web::routes::billing {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// The engine's render is not const, so each thread renders with a template of its own, parsed once.
mustache& thread_template() {
    thread_local mustache parsed{std::string(embedded::billing_page_template)};
    return parsed;
}

}  // namespace

PageSettings PageSettings::from(const portal::Settings& settings) {
    return {settings.font_css_origin, settings.font_file_origin, settings.public_host, settings.public_origin,
            settings.product_site_url};
}

Result<std::shared_ptr<const BillingPage>> BillingPage::create(PageSettings settings) {
    if (!thread_template().is_valid()) return fail("billing page template: " + thread_template().error_message());
    return std::make_shared<const BillingPage>(std::move(settings));
}

Result<std::string> BillingPage::render(const BillingTemplate& model) const {
    try {
        data values;
        values.set("font_css_origin", settings_.font_css_origin);
        values.set("font_file_origin", settings_.font_file_origin);
        values.set("public_host", settings_.public_host);
        values.set("public_origin", settings_.public_origin);
        values.set("product_site_url", settings_.product_site_url);
        values.set("plan", model.plan);
        values.set("is_pro", model.is_pro ? data::type::bool_true : data::type::bool_false);
        return thread_template().render(values);
    } catch (const std::exception& error) {
        return fail(std::string("billing page render failed: ") + error.what());
    }
}

}  // namespace account_web::routes::billing
