/*
 * Gathers what the pages and the tray show into one AppState and turns it into JSON. emit_state
 * runs the whole path: it takes a snapshot, picks the trips for the tray menu from the activity
 * list, hands both to the tray, and sends the same snapshot as text to the pages. The functions
 * keep no state of their own; they copy what they need out of the core under its locks and work on
 * the copies afterwards.
 */
#include "core/snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "runtime/text.hpp"

namespace tessaro {
namespace {

constexpr std::size_t kTrayTrips = 3;
// Counted in code points, not bytes, with the closing ellipsis included.
constexpr std::size_t kTitleChars = 32;

OrderedJson opt(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

std::string_view update_state_name(UpdateState s) {
  switch (s) {
    case UpdateState::Idle: return "idle";
    case UpdateState::Downloading: return "downloading";
    case UpdateState::Ready: return "ready";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state lacks its case.
  return "idle";
}

std::string_view folder_kind_name(FolderKind k) {
  switch (k) {
    case FolderKind::Program: return "program";
    case FolderKind::Optional: return "optional";
    case FolderKind::Own: return "own";
  }
  return "own";
}

// Words split at runs of white space, joined by single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (is_unicode_white_space(c)) {
      // A blank is only noted here and written once another word follows, so "  a \t b " becomes
      // "a b": the leading run finds out empty, and the trailing one is never written.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// The first `max` characters (scalar values) and "…" when longer.
std::string shorten(const std::string& title) {
  std::size_t count = 0;
  std::size_t i = 0;
  std::size_t cut = 0;
  while (i < title.size()) {
    (void)next_code_point(title, i);
    ++count;
    // Remembers the byte offset after the 31st character, which leaves room for the ellipsis. A
    // title of 33 characters becomes 31 and "…", 32 in all; one of exactly 32 is returned whole
    // although cut was set.
    if (count == kTitleChars - 1) cut = i;
  }
  if (count <= kTitleChars) return title;
  return title.substr(0, cut) + "\xE2\x80\xA6";
}

}  // namespace

// The temporary lock lasts until the end of the full expression, so the copy is finished before it
// is released.
UpdateStatus update_status(Core& core) { return *core.update_status().lock(); }

std::vector<SourceDetection> source_statuses(Core& core) { return core.source_scan().lock()->results; }

// Takes the Store lock itself. That is a plain std::mutex, so a caller already holding it would
// block itself.
AppState snapshot_state(Core& core) {
  AppState st;
  const auto results = source_statuses(core);
  // Results match sources by index alone. Both bounds are checked, so with two results for three
  // sources the third is left out of the list.
  for (std::size_t i = 0; i < results.size() && i < core.sources().size(); ++i) {
    st.sources.push_back(SourceStatus{std::string(core.sources()[i]->id()), std::string(core.sources()[i]->label()),
                                      results[i].installed, results[i].running});
  }
  for (const auto& f : watched_folders(core)) st.watched_folders.push_back(watched_folder_view(f));
  // A token behind a locked keyring is still a pairing: the pages show the
  // agency, not the guided setup, while the keyring waits for its unlock.
  st.paired = is_paired_or_locked(core);
  st.tray_host = core.shell().tray_host();

  // Held until the return, as s refers into the Store. This hold marks no change, so its end does
  // not wait for the disk.
  auto store = core.store().lock();
  const Settings& s = store->settings;
  // Not paired, the setup is ahead whatever the file says; paired, the
  // pages see the setting as it is, null when it was never set.
  st.onboarded = st.paired ? s.onboarded : std::optional<bool>(false);
  if (st.paired && s.agency) st.agency = AgencyView{s.agency->name, s.agency->logo_url, s.agency->contact_email};
  if (st.paired && s.device) st.device = DeviceView{s.device->name};
  st.online = core.online().load();
  st.paused = s.paused;
  st.notifications = s.notifications;
  st.autostart = s.autostart;
  st.version = core.version();
  st.last_transfer_at = s.last_transfer_at;
  st.pending_uploads = store->queue.size();
  // Code that holds the update-status lock must therefore not ask for the Store lock, or two
  // threads could wait for each other forever.
  st.update = update_status(core);  // Store lock first, then the update-status lock
  st.window_auftrag = std::nullopt;
  st.window_auftrag_restart = false;
  st.auto_import = s.auto_import;
  return st;
}

void write_app_state_json(const AppState& st, std::string& out) {
  OrderedJson j = OrderedJson::object();
  j["paired"] = st.paired;
  j["onboarded"] = st.onboarded ? OrderedJson(*st.onboarded) : OrderedJson(nullptr);
  if (st.agency) {
    j["agency"] = OrderedJson{{"name", st.agency->name},
                              {"logoUrl", opt(st.agency->logo_url)},
                              {"contactEmail", opt(st.agency->contact_email)}};
  } else {
    j["agency"] = nullptr;
  }
  j["device"] = st.device ? OrderedJson{{"name", st.device->name}} : OrderedJson(nullptr);
  j["online"] = st.online;
  j["paused"] = st.paused;
  j["autostart"] = st.autostart;
  j["notifications"] = st.notifications;
  j["version"] = st.version;
  j["lastTransferAt"] = opt(st.last_transfer_at);
  j["pendingUploads"] = st.pending_uploads;
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : st.sources) {
    sources.push_back(
        OrderedJson{{"id", s.id}, {"label", s.label}, {"installed", s.installed}, {"running", s.running}});
  }
  j["sources"] = std::move(sources);
  OrderedJson folders = OrderedJson::array();
  for (const auto& f : st.watched_folders) {
    folders.push_back(OrderedJson{{"path", f.path},
                                  {"label", f.label},
                                  {"kind", std::string(folder_kind_name(f.kind))},
                                  {"id", opt(f.id)},
                                  {"on", f.on}});
  }
  j["watchedFolders"] = std::move(folders);
  j["update"] =
      OrderedJson{{"state", std::string(update_state_name(st.update.state))}, {"version", opt(st.update.version)}};
  j["windowAuftrag"] = st.window_auftrag ? OrderedJson(*st.window_auftrag) : OrderedJson(nullptr);
  j["windowAuftragRestart"] = st.window_auftrag_restart;
  j["autoImport"] = st.auto_import;
  j["trayHost"] = st.tray_host ? OrderedJson(*st.tray_host) : OrderedJson(nullptr);
  // Appends, so text the caller already has in out stays in front.
  out += dump_compact(j);
}

std::string app_state_json(const AppState& state) {
  std::string out;
  write_app_state_json(state, out);
  return out;
}

std::vector<TrayTrip> recent_tray_trips(const std::deque<ActivityItem>& activity) {
  std::vector<TrayTrip> trips;
  std::vector<std::string> listed;  // trip ids already given
  for (const auto& item : activity) {
    if (trips.size() == kTrayTrips) break;
    if (!item.trip || !item.trip->access_code) continue;
    const std::string code(trim_white_space(*item.trip->access_code));
    // Skipped before its id is listed, so a later item of the same trip that does carry a code can
    // still be given.
    if (code.empty()) continue;
    if (std::find(listed.begin(), listed.end(), item.trip->id) != listed.end()) continue;
    listed.push_back(item.trip->id);
    std::string title(trim_white_space(item.trip->title));
    if (title.empty() && item.trip->destination) title = std::string(trim_white_space(*item.trip->destination));
    if (title.empty()) title = "Reise";
    // Collapsed first, so that white space about to vanish does not count towards the length
    // limit.
    title = shorten(collapse_white_space(title));
    // GTK menus show "&" as written (their mnemonic mark is "_"), so the
    // text keeps a single ampersand.
    trips.push_back(TrayTrip{fmt::format("{} \xC2\xB7 {} kopieren", title, code), code});
  }
  return trips;
}

void emit_state(Core& core) {
  AppState snapshot = snapshot_state(core);
  TrayModel model;
  // A copy, because the model is moved away below while snapshot is still needed for the JSON.
  model.state = snapshot;
  // A second, separate hold: the Store may have changed since the snapshot. It ends with this
  // statement, so the tray and the pages are called without the lock.
  model.trips = recent_tray_trips(core.store().lock()->activity);
  core.events().refresh_tray(std::move(model));
  core.shell().emit_all(kStateChangedEvent, app_state_json(snapshot));
}

}  // namespace tessaro
