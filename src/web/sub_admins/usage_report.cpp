#include "web/sub_admins/usage_report.hpp"

#include <utility>

#include "core/panel_paths.hpp"
#include "web/request/navigation.hpp"

namespace tarvo::web {

http::Response sub_admins_usage_report(http::Request& request, const Panel& panel) {
  pyjson::Json context = pyjson::Json::object();
  context["page_title"] = "Sub-admin usage report";
  context["report_url"] = SUB_ADMIN_USAGE_REPORT_URL;
  context["detailed_url"] = SUB_ADMIN_USAGE_DETAILED_URL;
  context["management_url"] = core::panel_url("sub_admins_management");
  context["nav_section"] = std::string(NAV_SUB_ADMINS);
  context["icon_font"] = true;
  return panel.render(request, SUB_ADMINS_USAGE_REPORT_TEMPLATE, std::move(context));
}

}  // namespace tarvo::web
