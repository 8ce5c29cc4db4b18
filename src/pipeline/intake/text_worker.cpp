#include "pipeline/intake/text_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/text.hpp"

namespace tessaro {
namespace {

namespace status = text_worker_status;

constexpr std::string_view kSignature = "%PDF-";

void ignore_poppler_message(const std::string&, void*) {}

[[noreturn]] void exit_unreadable(int) { ::_exit(status::kNotReadable); }
// The default handler names the exception on standard error before it
// aborts.
[[noreturn]] void terminate_unreadable() { ::_exit(status::kNotReadable); }

// A stack overflow inside the extractor (deeply nested objects) leaves no
// stack for a handler; it runs on this one instead.
alignas(16) char g_signal_stack[64 * 1024];

}  // namespace

// A crash inside the extractor is an extraction failure like any other.
void contain_crashes() {
  stack_t ss{};
  ss.ss_sp = g_signal_stack;
  ss.ss_size = sizeof g_signal_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = exit_unreadable;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(terminate_unreadable);
}

namespace {

// The input, mapped read-only rather than copied: the extractor reads it in
// place, and a large file costs neither a second copy nor the page faults
// of one. Only a regular file of at most the input limit is mapped; the
// size is taken from the open descriptor, so the file checked is the file
// mapped. A file cut short while it is read makes the reads past its end
// fail (SIGBUS), which contain_crashes turns into "not readable".
class MappedInput {
 public:
  static std::optional<MappedInput> open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<MappedInput> mapped;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::size_t>(st.st_size) <= kTextWorkerInputLimit) {
      const auto size = static_cast<std::size_t>(st.st_size);
      if (size == 0) {
        mapped.emplace(MappedInput(nullptr, 0));
      } else {
        // MAP_POPULATE: the whole file is read anyway; one call maps it
        // instead of a fault per page.
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (at != MAP_FAILED) mapped.emplace(MappedInput(at, size));
      }
    }
    ::close(fd);
    return mapped;
  }

  MappedInput(MappedInput&& other) noexcept
      : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedInput& operator=(MappedInput&&) = delete;
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  ~MappedInput() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }

  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }

 private:
  MappedInput(void* at, std::size_t size) : at_(at), size_(size) {}

  void* at_;
  std::size_t size_;
};

[[nodiscard]] bool has_signature(std::string_view bytes) {
  const std::size_t window = std::min(bytes.size(), kTextWorkerHeaderWindow);
  return bytes.substr(0, window).find(kSignature) != std::string_view::npos;
}

// The text of every page in reading order (the physical layout pads columns
// with runs of spaces), pages separated by a form feed as pdftotext does,
// but with none after the last page: a document without text gives the
// empty text. Stops reading pages once the output limit is passed. No
// value when the extractor refuses the document.
std::optional<std::string> extract(std::string_view bytes) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages && text.size() <= kTextWorkerOutputLimit; ++i) {
    if (i > 0) text.push_back('\f');
    // A page the catalogue cannot give contributes nothing; the others
    // still carry the document's text.
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string_view page_text(utf8.data(), utf8.size());
    // The extractor ends each page with its own form feed.
    if (!page_text.empty() && page_text.back() == '\f') page_text.remove_suffix(1);
    text.append(page_text);
  }
  return text;
}

[[nodiscard]] bool write_whole(const char* path, std::string_view text) {
  // 0666 before the umask: the default permissions of a new file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

int run_text_worker(int argc, char** argv) {
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  contain_crashes();

  if (argc < 4) return status::kUsage;
  const char* input = argv[2];
  const char* output = argv[3];

  const std::optional<MappedInput> mapped = MappedInput::open(input);
  if (!mapped) return status::kInputFailed;
  const std::string_view bytes = mapped->bytes();
  if (!has_signature(bytes)) return status::kNotReadable;

  std::optional<std::string> text;
  try {
    text = extract(bytes);
  } catch (...) {
    return status::kNotReadable;
  }
  if (!text) return status::kNotReadable;
  text->resize(utf8_floor_boundary(*text, kTextWorkerOutputLimit));

  return write_whole(output, *text) ? status::kWritten : status::kOutputFailed;
}

}  // namespace tessaro
