// Our pages in the web views: the "tessaro" scheme served from the embedded
// asset tables (with the content security policy on the HTML pages), and
// the navigation policy that keeps every view on our own pages.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/window/asset_table.hpp"

// NOLINTBEGIN(modernize-use-using): the C library's own spelling
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
// NOLINTEND(modernize-use-using)

namespace tessaro::gtk {

class PageScheme {
 public:
  // Registers the scheme on the default web context; the object must stay
  // for as long as views may ask it.
  PageScheme(const std::vector<std::span<const AssetEntry>>& pages, std::string overlay);
  PageScheme(const PageScheme&) = delete;
  PageScheme& operator=(const PageScheme&) = delete;

 private:
  static void on_request(WebKitURISchemeRequest* request, void* data);

  AssetTable assets_;
  std::string overlay_;
};

// Our own pages only: a link or a dropped file never replaces the page, and
// no page opens a window.
void keep_to_our_pages(WebKitWebView* view);

}  // namespace tessaro::gtk
