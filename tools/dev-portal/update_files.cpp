/*
 * Maps a request's method and path to a file below the configured folder and returns its bytes
 * with a status and content type. An empty optional means the request is not claimed here; a 404
 * means it is, but the name was refused or the file would not open.
 */
#include "update_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessaro::dev {
namespace {

constexpr std::string_view kManifestPath = "/tessaro/latest.json";
constexpr std::string_view kFilesPrefix = "/tessaro/files/";

// Slashes and a leading dot fail, so "a/b" and ".." never reach the path join in
// serve_update_file.
bool plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

UpdateFileAnswer file_answer(const std::filesystem::path& file, std::string content_type) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {404, R"({"error":"Diese Datei gibt es nicht."})", "application/json"};
  std::ostringstream bytes;
  // An empty file inserts nothing and sets failbit on bytes, yet str() still yields an empty body
  // with status 200.
  bytes << in.rdbuf();
  return {200, std::move(bytes).str(), std::move(content_type)};
}

}  // namespace

std::optional<UpdateFileAnswer> serve_update_file(std::string_view method, std::string_view path) {
  const char* folder = std::getenv(kUpdateFolderVariable);
  if (folder == nullptr || *folder == '\0' || method != "GET") return std::nullopt;
  const std::filesystem::path root(folder);
  if (path == kManifestPath) return file_answer(root / "latest.json", "application/json");
  // substr shortens the count for a path shorter than the prefix, so the comparison fails without
  // throwing.
  if (path.substr(0, kFilesPrefix.size()) != kFilesPrefix) return std::nullopt;
  const std::string_view name = path.substr(kFilesPrefix.size());
  if (!plain_name(name)) return UpdateFileAnswer{404, R"({"error":"Diese Datei gibt es nicht."})", "application/json"};
  return file_answer(root / "files" / std::string(name), "application/octet-stream");
}

}  // namespace tessaro::dev
