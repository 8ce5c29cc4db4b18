/*
 * Makes signed update material for tests by running the minisign program and by writing tar
 * archives with libarchive. A key pair lives in its object's own sandbox folder, and signing and
 * verifying pass their data to minisign through files in that folder. Keys and signatures cross
 * the interface as Base64 of whole minisign files, so a signature is decoded again before it is
 * verified. Archives are built separately in memory, and their bytes can be given to the signer as
 * they are.
 */
#include "support/update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro::test {
namespace {

// Debian's package puts it here; the tests spawn it without a search path.
constexpr const char* kMinisign = "/usr/bin/minisign";

std::string read_whole(const std::filesystem::path& path) { return read_file(path); }

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

std::string base64_encode(const std::string& bytes) {
  // The macro counts the terminating NUL that libsodium writes: 3 bytes need 4 characters plus 1,
  // and the string is cut back to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(const std::string& text) {
  // Decoded data is never longer than its Base64 text, so the text's size is enough room; "TWFu"
  // gets 4 bytes and is cut to 3.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // No characters to ignore and no end pointer are passed, so the entire text has to be Base64;
  // even a line break makes this throw.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64: " + text);
  }
  out.resize(length);
  return out;
}

MinisignKeys::MinisignKeys() : public_file_(sandbox_.path() / "test.pub"), secret_file_(sandbox_.path() / "test.key") {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // -W creates the secret key without a password. The program runs with the null device as stdin,
  // so a prompt could not be answered.
  const RunResult made = run_program(kMinisign, {"-G", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
  if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
  public_key_ = base64_encode(read_whole(public_file_));
}

std::string MinisignKeys::sign(const std::string& data, bool legacy, const std::string& trusted_comment) const {
  // Each call reuses the same file names, so calls on one object must not overlap.
  const auto file = sandbox_.path() / "signed.bin";
  write_whole(file, data);
  std::vector<std::string> args = {"-S", "-s", secret_file_.string(), "-m", file.string(), "-t", trusted_comment};
  // Inserted right behind "-S", giving "-S -l -s ...".
  if (legacy) args.insert(args.begin() + 1, "-l");
  const RunResult signed_run = run_program(kMinisign, args);
  if (signed_run.status != 0) throw std::runtime_error("minisign -S failed: " + signed_run.err);
  // minisign puts the signature beside the signed file, with .minisig added to its name.
  return base64_encode(read_whole(file.string() + ".minisig"));
}

bool MinisignKeys::minisign_verifies(const std::string& data, const std::string& signature) const {
  const auto file = sandbox_.path() / "checked.bin";
  const auto signature_file = sandbox_.path() / "checked.minisig";
  write_whole(file, data);
  // Text that is not Base64 throws here; a well-formed file with a wrong signature gives false.
  write_whole(signature_file, base64_decode(signature));
  const RunResult checked = run_program(
      kMinisign, {"-V", "-q", "-p", public_file_.string(), "-x", signature_file.string(), "-m", file.string()});
  return checked.status == 0;
}

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
  struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // libarchive writes straight into this buffer and does not grow it, so it is sized up front and
  // must not be resized before the archive is closed. `used` follows the number of bytes written.
  std::string out(std::size_t{16} * 1024 * 1024, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory failed");
  }
  for (const auto& e : entries) {
    struct EntryFree {
      void operator()(archive_entry* x) const { archive_entry_free(x); }
    };
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A tar header comes before its contents, so the size has to be known when the header is
        // written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.contents.size()));
        break;
      case ArchiveEntry::Kind::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.contents.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // For both kinds of link, `contents` names the target and no data follows the header.
        archive_entry_set_hardlink(entry.get(), e.contents.c_str());
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a.get()));
    }
    if (e.kind == ArchiveEntry::Kind::File && !e.contents.empty()) {
      (void)archive_write_data(a.get(), e.contents.data(), e.contents.size());
    }
  }
  // Closing writes the end of the archive and flushes gzip; only then is `used` final and the
  // string ready to be trimmed.
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

std::vector<ArchiveEntry> program_entries(const std::string& version) {
  // For "1.2.0", VERSION holds that text and a line break, and the program is a shell script that
  // prints it. Entries with only a name and contents become plain files with mode 0644, so the
  // script needs its 0755 spelled out.
  return {
      {"VERSION", version + "\n"},
      {"bin", "", ArchiveEntry::Kind::Folder, 0755},
      {"bin/pelora-tessaro", "#!/bin/sh\necho " + version + "\n", ArchiveEntry::Kind::File, 0755},
      {"share/applications/pelora-tessaro.desktop", "[Desktop Entry]\n"},
  };
}

}  // namespace tessaro::test
