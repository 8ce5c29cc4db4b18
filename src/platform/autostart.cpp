// The macOS half of the login item: the launch agent's property list, kept
// as tested logic for the macOS build.
#include "platform/autostart.hpp"

#include <string>
#include <string_view>

namespace tessaro {
namespace {

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a&b" gives "a&amp;b". Quotes stay as they are, which is fine between tags but not inside an
// attribute value. Bytes of multi-byte UTF-8 characters pass through unchanged.
void append_xml_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// Both arguments must be UTF-8, the encoding the XML declaration names.
std::string launch_agent_plist(std::string_view label, std::string_view program_path) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>";
  append_xml_text(out, label);
  out +=
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>";
  // Each array element is one whole argument, so a path with spaces needs no quoting, and the flag
  // needs an element of its own.
  append_xml_text(out, program_path);
  out += "</string>\n\t\t<string>";
  append_xml_text(out, kAutostartArgument);
  out +=
      "</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

}  // namespace tessaro
