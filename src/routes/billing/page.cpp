#include "routes/billing/page.hpp"

#include <atomic>
#include <kainjow/mustache.hpp>

namespace account_web::embedded {
extern const std::string_view billing_page_template;
}

namespace account_web::routes::billing {
namespace {

std::atomic<std::uint64_t> next_serial{1};

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// The engine's render is not const, so each thread renders with a template of its own, parsed once.
mustache& thread_template() {
    thread_local mustache parsed{std::string(embedded::billing_page_template)};
    return parsed;
}

// The page depends on the model alone, and nearly every user has one of a few plans, so each thread keeps
// the last pages it rendered. Bounded, and only for short plan texts.
class RecentPages {
public:
    const std::string* find(const BillingTemplate& model) const {
        for (const auto& entry : entries_)
            if (entry.is_pro == model.is_pro && entry.plan == model.plan) return &entry.html;
        return nullptr;
    }

    void remember(const BillingTemplate& model, const std::string& html) {
        if (model.plan.size() > max_plan_bytes) return;
        if (entries_.size() == max_entries) entries_.erase(entries_.begin());
        entries_.push_back({model.plan, model.is_pro, html});
    }

private:
    static constexpr std::size_t max_entries = 8;
    static constexpr std::size_t max_plan_bytes = 32;
    struct Entry {
        std::string plan;
        bool is_pro;
        std::string html;
    };
    std::vector<Entry> entries_;
};

}  // namespace

BillingPage::BillingPage(PageSettings settings) : settings_(std::move(settings)), serial_(next_serial++) {}

PageSettings PageSettings::from(const portal::Settings& settings) {
    return {settings.font_css_origin, settings.font_file_origin, settings.public_host, settings.public_origin,
            settings.product_site_url};
}

Result<std::shared_ptr<const BillingPage>> BillingPage::create(PageSettings settings) {
    if (!thread_template().is_valid()) return fail("billing page template: " + thread_template().error_message());
    return std::make_shared<const BillingPage>(std::move(settings));
}

Result<std::string> BillingPage::render(const BillingTemplate& model) const {
    thread_local RecentPages recent;
    thread_local std::uint64_t recent_owner = 0;
    if (recent_owner != serial_) {  // another page (other deployment values) rendered last on this thread
        recent = RecentPages();
        recent_owner = serial_;
    }
    if (const std::string* html = recent.find(model)) return *html;
    auto html = render_uncached(model);
    if (html) recent.remember(model, *html);
    return html;
}

Result<std::string> BillingPage::render_uncached(const BillingTemplate& model) const {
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
