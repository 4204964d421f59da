// The inspection page's files (HTML, CSS, JavaScript, icon), compiled into the program from
// src/core/page/assets by the build, so the page works offline and needs nothing installed.
#pragma once

#include <string_view>

namespace ostrel::page {

struct Asset {
  std::string_view path; // "/" for index.html, else "/" and the file name
  std::string_view type; // Content-Type
  std::string_view body;
  bool page = false; // an HTML document (served with the page's content security policy)
};

// The asset served at path, or null.
const Asset* findAsset(std::string_view path);

} // namespace ostrel::page
