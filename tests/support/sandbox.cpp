#include "support/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessaro::test {
namespace {

std::filesystem::path system_temp() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

}  // namespace

Sandbox::Sandbox() {
  std::string tpl = (system_temp() / "tessaro-test-XXXXXX").string();
  if (mkdtemp(tpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tpl);
  path_ = tpl;
}

Sandbox::~Sandbox() {
  // A test may have left a folder without write or search permission;
  // give them back first so the removal reaches everything.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Sandbox::file(std::string_view name, std::string_view contents) const {
  const auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("could not write " + p.string());
  return p;
}

// At -O2 and above g++ 12 reports a "potential null pointer dereference" in
// libstdc++'s istreambuf_iterator (streambuf:490 and :493, through
// operator++ and sgetc): it sees the buffer pointer that the iterator clears
// when it reaches the end of input, but the string's copy loop compares with
// the end iterator first and never advances one that is at the end. The
// buffer is the ifstream's own and never null here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
#pragma GCC diagnostic pop

}  // namespace tessaro::test
