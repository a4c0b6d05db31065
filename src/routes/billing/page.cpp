/*
 * Renders the billing page from the embedded mustache template, filling in the deployment values
 * from PageSettings and the plan from the model. The constructor renders the free and pro pages
 * once and keeps each result, including any error. create turns a failed prerender into an error.
 * render returns the stored copy when the model matches one of those two, and renders a fresh page
 * otherwise.
 */
#include "routes/billing/page.hpp"

#include <kainjow/mustache.hpp>

namespace account_web::embedded {
extern const std::string_view billing_page_template;
}

namespace account_web::routes::billing {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// The two pages nearly every user sees; their bytes depend on the deployment values and the plan alone.
const BillingTemplate free_model{"free", false};
const BillingTemplate pro_model{"pro", true};

bool same_model(const BillingTemplate& a, const BillingTemplate& b) { return a.is_pro == b.is_pro && a.plan == b.plan; }

// The engine's render is not const, so a render gets a template of its own.
mustache parsed_template() { return mustache(std::string(embedded::billing_page_template)); }

}  // namespace

PageSettings PageSettings::from(const portal::Settings& settings) {
    return {settings.font_css_origin, settings.font_file_origin, settings.public_host, settings.public_origin,
            settings.product_site_url};
}

// settings_ is declared before free_page_ and pro_page_, so it is built before render_fresh reads
// it here; reordering those members would render with unconstructed settings.
BillingPage::BillingPage(PageSettings settings)
    : settings_(std::move(settings)), free_page_(render_fresh(free_model)), pro_page_(render_fresh(pro_model)) {}

// The constructor cannot fail, so a page whose prerender failed is refused here; the first stored
// error, free before pro, is the one returned.
Result<std::shared_ptr<const BillingPage>> BillingPage::create(PageSettings settings) {
    auto page = std::make_shared<const BillingPage>(std::move(settings));
    for (const auto* rendered : {&page->free_page_, &page->pro_page_})
        if (!*rendered) return std::unexpected(rendered->error());
    return page;
}

Result<std::string> BillingPage::render(const BillingTemplate& model) const {
    // Both fields must match: a model such as {"pro", false} matches neither stored page and is
    // rendered fresh.
    if (same_model(model, free_model)) return free_page_;
    if (same_model(model, pro_model)) return pro_page_;
    return render_fresh(model);
}

Result<std::string> BillingPage::render_fresh(const BillingTemplate& model) const {
    try {
        auto page = parsed_template();
        // A template the engine cannot parse makes every render fail, including both prerenders,
        // so create refuses the page.
        if (!page.is_valid()) return fail("billing page template: " + page.error_message());
        data values;
        values.set("font_css_origin", settings_.font_css_origin);
        values.set("font_file_origin", settings_.font_file_origin);
        values.set("public_host", settings_.public_host);
        values.set("public_origin", settings_.public_origin);
        values.set("product_site_url", settings_.product_site_url);
        values.set("plan", model.plan);
        // Set as a mustache boolean rather than as text, so the template can branch on it.
        values.set("is_pro", model.is_pro ? data::type::bool_true : data::type::bool_false);
        return page.render(values);
    } catch (const std::exception& error) {
        return fail(std::string("billing page render failed: ") + error.what());
    }
}

}  // namespace account_web::routes::billing
