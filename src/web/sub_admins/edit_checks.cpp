// The first stage of a posted sub-admin edit: the panel path and the two own ports, checked
// against the other sub-admins and the panel itself before anything changes.
#include <exception>

#include "core/panel_paths.hpp"
#include "core/panel_unit.hpp"
#include "db/error_text.hpp"
#include "web/request/form_readings.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/edit_steps.hpp"
#include "web/sub_admins/form_fields.hpp"

namespace tarvo::web {
namespace {

FormPort stored_port(const std::optional<int>& port) {
  return port ? FormPort(*port) : std::nullopt;
}

// The panel's own port for the normalisation; nothing when the unit file (read first in every
// case, the listening port standing in when it is missing) or PANEL_PORT gives none.
FormPort main_panel_port_for_revert() {
  try {
    core::effective_panel_port();
    return main_panel_port();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string edit_sub_admin_url(int64_t sub_admin_id) {
  return core::panel_url("edit_sub_admin/" + std::to_string(sub_admin_id));
}

std::optional<http::Response> check_sub_admin_form(http::Request& request, db::Database& db,
                                                   SubAdminFormEdit& edit) {
  const http::Args& form = request.form();
  const core::SubAdmin& stored = edit.before;
  edit.old_sub_port = stored_port(stored.subscription_port);
  edit.old_panel_port = stored_port(stored.panel_port);

  try {
    const std::optional<std::string> path = form_text(form, "panel_path");
    edit.new_panel_path = core::validate_sub_admin_panel_path(
        db, path ? std::optional<std::string_view>(*path) : std::nullopt, stored.id);
  } catch (const core::PanelPathError& e) {
    return form_refusal(request, "panel_path", db::shown_error_text(e),
                        edit_sub_admin_url(stored.id));
  }

  FormPort new_sub, new_panel;
  try {
    new_sub = form_port(form, "subscription_port");
    new_panel = form_port(form, "panel_port");
  } catch (const FieldError& refused) {
    return form_refusal(request, refused, edit_sub_admin_url(stored.id));
  }
  const FormPort revert = main_panel_port_for_revert();
  const FormPort effective = port_set(new_panel)             ? new_panel
                             : port_set(edit.old_panel_port) ? edit.old_panel_port
                                                             : revert;
  if (port_set(new_sub) && port_set(effective) && *new_sub == *effective) new_sub.reset();
  if (port_set(new_panel) && port_set(revert) && *new_panel == *revert) new_panel.reset();

  const std::string management = core::panel_url("sub_admins_management");
  if (port_set(new_sub) && new_sub != edit.old_sub_port) {
    auto [ok, why] = is_port_available(db, *new_sub, stored.id);
    if (!ok)
      return form_refusal(request, "subscription_port",
                          "Error on Subscription Port: " + why.value_or(""), management);
  }
  if (port_set(new_panel) && new_panel != edit.old_panel_port) {
    auto [ok, why] = is_port_available(db, *new_panel, stored.id);
    if (!ok)
      return form_refusal(request, "panel_port", "Error on Panel Port: " + why.value_or(""),
                          management);
  }
  edit.new_sub_port = new_sub;
  edit.new_panel_port = new_panel;
  return std::nullopt;
}

}  // namespace tarvo::web
