#pragma once

#include <array>
#include <string_view>

namespace zelmo {

// The handlers of the route table that need no user: the frame routes, the sign-in and
// account routes that work signed out, the landing page and the two legal pages.
inline constexpr std::array<std::string_view, 15> ROUTES_WITHOUT_USER = {"robots_txt",
                                                                         "sitemap_xml",
                                                                         "health",
                                                                         "login_form",
                                                                         "login_submit",
                                                                         "register",
                                                                         "keycloak_login",
                                                                         "keycloak_callback",
                                                                         "account_session_options",
                                                                         "account_session_json",
                                                                         "local_logout",
                                                                         "logout",
                                                                         "landing",
                                                                         "terms",
                                                                         "privacy"};

// True for every handler of the route table that is not listed above: its sign-in check
// runs before its input is validated. Routes outside the table (test routes, the API
// description) are not checked here.
bool route_needs_user(std::string_view handler);

}  // namespace zelmo
