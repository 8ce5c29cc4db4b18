/*
 * Links the members of the settings structs to their JSON keys and reads the structs from text or
 * from a node already parsed. Text goes through read_json, a parsed node straight to
 * read_json_node. Whole settings pass one more gate, where the root of the parsed tree must be an
 * object before any member is filled. Beyond the tables nothing is kept between calls.
 */
#include "core/settings_json.hpp"

namespace tessaro {

// The order of each table is the order in which the keys are written and
// the order of the values in a record's array form.

const std::vector<JsonField<Agency>>& JsonRecord<Agency>::fields() {
  // Built once, on the first call, which the language guards against two threads arriving
  // together; later calls get the same vector. In the array form ["A", "b"] gives name "A" and
  // slug "b", so moving a row changes what such an array means.
  static const std::vector<JsonField<Agency>> f = {
      field("name", &Agency::name, kRequired),
      field("slug", &Agency::slug),
      field("logoUrl", &Agency::logo_url),
      field("contactEmail", &Agency::contact_email),
  };
  return f;
}

const std::vector<JsonField<Device>>& JsonRecord<Device>::fields() {
  // With id in front, the required name is the second value of the array form, not the first as in
  // Agency.
  static const std::vector<JsonField<Device>> f = {
      field("id", &Device::id),
      field("name", &Device::name, kRequired),
  };
  return f;
}

const std::vector<JsonField<Markers>>& JsonRecord<Markers>::fields() {
  static const std::vector<JsonField<Markers>> f = {
      field("booking", &Markers::booking),
      field("agency", &Markers::agency),
      field("travel", &Markers::travel),
      field("nonTravel", &Markers::non_travel),
  };
  return f;
}

const std::vector<JsonField<Stats>>& JsonRecord<Stats>::fields() {
  // Only the strings reach the file, so a member can be renamed freely. A changed string leaves
  // the saved count unread: existing files lack the new key, and the member takes its default.
  static const std::vector<JsonField<Stats>> f = {
      field("pdfSeen", &Stats::pdf_seen),
      field("recognized", &Stats::recognized),
      field("unrecognized", &Stats::unrecognized),
      field("sent", &Stats::sent),
      field("failed", &Stats::failed),
      field("windowLooked", &Stats::window_looked),
      field("windowRead", &Stats::window_read),
      field("containersSent", &Stats::containers_sent),
  };
  return f;
}

const std::vector<JsonField<FolderStats>>& JsonRecord<FolderStats>::fields() {
  static const std::vector<JsonField<FolderStats>> f = {
      field("seen", &FolderStats::seen),
      field("recognized", &FolderStats::recognized),
      field("sent", &FolderStats::sent),
  };
  return f;
}

const std::vector<JsonField<Change>>& JsonRecord<Change>::fields() {
  static const std::vector<JsonField<Change>> f = {
      field("createdFile", &Change::created_file),
      field("addedLine", &Change::added_line),
      field("appended", &Change::appended),
      field("addedMagnifier", &Change::added_magnifier),
  };
  return f;
}

const std::vector<JsonField<Settings>>& JsonRecord<Settings>::fields() {
  static const std::vector<JsonField<Settings>> f = {
      field("agency", &Settings::agency),
      field("device", &Settings::device),
      field("paused", &Settings::paused),
      field("notifications", &Settings::notifications),
      field("autostart", &Settings::autostart),
      field("onboarded", &Settings::onboarded),
      field("watchFolders", &Settings::watch_folders),
      field("optionalFolders", &Settings::optional_folders),
      field("markers", &Settings::markers),
      field("maxFileBytes", &Settings::max_file_bytes),
      field("lastTransferAt", &Settings::last_transfer_at),
      field("lastDiagnosticsAt", &Settings::last_diagnostics_at),
      field("stats", &Settings::stats),
      // A top-level key right after stats, not a member of it.
      field("folderStats", &Settings::folder_stats),
      field("resumeHidden", &Settings::resume_hidden),
      field("installingUpdate", &Settings::installing_update),
      field("failedUpdate", &Settings::failed_update),
      field("windowAuftrag", &Settings::window_auftrag),
      field("bridgeChange", &Settings::bridge_change),
      field("bridgeRestart", &Settings::bridge_restart),
      field("autoImport", &Settings::auto_import),
  };
  return f;
}

template <>
Result<Settings> read_json<Settings>(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return tree.take_error();
  const JsonNode& root = tree.value();
  // "[]" is well-formed JSON, so it passes the parse above and is stopped only here. The message
  // names the kind found and its place in the text.
  if (root.kind != JsonNode::Kind::Object) {
    return Error::parse("invalid type: " + json_detail::describe(root) + ", expected struct Settings as an object at " +
                        json_position(text, root.offset));
  }
  return read_json_node<Settings>(root, text);
}

Result<Settings> deserialize_settings(std::string_view text) { return read_json<Settings>(text); }

// No specialization exists for Agency, so the general read_json applies, without the object check
// that Settings has.
Result<Agency> deserialize_agency(std::string_view text) { return read_json<Agency>(text); }

Result<Agency> deserialize_agency(const JsonNode& node, std::string_view text) {
  // text must be the whole string the node was parsed from, not just this record's part, because a
  // node's offset counts from the start of that string.
  return read_json_node<Agency>(node, text);
}

Result<Markers> deserialize_markers(std::string_view text) { return read_json<Markers>(text); }

Result<Markers> deserialize_markers(const JsonNode& node, std::string_view text) {
  return read_json_node<Markers>(node, text);
}

}  // namespace tessaro
