/*
 * Answers requests for the page scheme from the asset tables and keeps views from going elsewhere.
 * A PageScheme registers itself with the default web context, which from then on calls on_request
 * with the object's address; each request is answered from memory before that call returns. The
 * navigation handlers are connected separately for each view and hold no state.
 */
#include "gtk/page_scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "gtk/glib_ref.hpp"

namespace tessaro::gtk {
namespace {

void answer(WebKitURISchemeRequest* request, const PageResponse& page) {
  // g_bytes_new copies the body, so the stream does not depend on `page`, which may be gone while
  // WebKit is still reading.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status),
                                        page.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && page_path(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    // FALSE leaves other decisions, such as the one on a response, to WebKit's default; TRUE above
    // means the decision has been made here.
    default: return FALSE;
  }
}

// Returning null means that no view is made, so window.open in a page gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

PageScheme::PageScheme(const std::vector<std::span<const AssetEntry>>& pages, std::string overlay)
    : assets_(pages), overlay_(std::move(overlay)) {
  WebKitWebContext* web = webkit_web_context_get_default();
  // `this` is stored as user data with no destroy notify, so the object must keep its address; the
  // class deletes its copy operations, which also rules out moving it.
  webkit_web_context_register_uri_scheme(web, kPageScheme.data(), &PageScheme::on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
}

void PageScheme::on_request(WebKitURISchemeRequest* request, void* data) {
  const auto* self = static_cast<const PageScheme*>(data);
  answer(request, serve_page(self->assets_, webkit_uri_scheme_request_get_uri(request), self->overlay_));
}

void keep_to_our_pages(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
}

}  // namespace tessaro::gtk
