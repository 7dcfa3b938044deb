/*
 * Holds the skill library as a map from skill id to an entry with a loaded flag, plus a map from
 * each differing display name to its id, all guarded by one shared mutex. The set is replaced
 * wholesale, either by rescanning the skills folder (load_all) or by the host's list
 * (replace_with_host_skills). Every lookup goes through find_locked, so an id or a display name
 * reaches the same entry. Loaded entries feed the model's catalog prompt and the "/skill list"
 * table. record_activity keeps last-use stamps in 100-ns ticks and mirrors them to an activity
 * file in the skills folder, which is read once, lazily, before the first write.
 */
#include "skills/skill_manager.hpp"

#include "config/json_util.hpp"
#include "support/civil_time.hpp"
#include "support/ensure_utf8.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <ratio>
#include <system_error>
#include <utility>

namespace vexa {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Stamps in memory are 100-ns ticks since the system clock's epoch, while the activity file stores
// whole seconds, so converting between them multiplies or divides by this and drops any sub-second
// part.
constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100-ns units
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr const char* kActivityFileName = ".activity.json";

const char* const kCatalogHeading =
    "## Skills (mandatory)\n"
    "Before replying, scan the skills below. If a skill matches or is even partially relevant to the user's task, "
    "the first tool call this turn MUST be skill_inspect_tool(action='view', skill_name=...). Read the full SOP "
    "before calling any other tool. Err on the side of viewing \xE2\x80\x94 missing a workflow is worse than extra "
    "context. Skills already listed here do not need action='load'; view is what fetches the full instructions "
    "for this turn. View the skill even if you think you can handle the task without it; the skill defines how "
    "the task should be done here.\n\n";

// The skills folder with links resolved; empty when it cannot be resolved.
fs::path real_root(const std::string& skills_dir) {
    // canonical resolves links and needs the path to exist; on any error the empty path it returns
    // makes resolves_inside refuse everything, so no skill loads from a folder that cannot be
    // resolved.
    std::error_code ec;
    fs::path root = fs::canonical(path_from_utf8(skills_dir), ec);
    return ec ? fs::path() : root;
}

// True when `path`, with every link resolved, lies inside `root` (already
// resolved). A link inside the skills folder may point anywhere in it, but a
// skill must never make the model read a file elsewhere (the configuration
// with its API key, for one).
bool resolves_inside(const fs::path& root, const fs::path& path) {
    if (root.empty()) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    // The comparison is by path component, not by character: root /a/skills and /a/skills2/x
    // differ at "skills" versus "skills2", so that path is outside.
    return std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first == root.end();
}

// path_to_utf8 can throw, so the note falls back to a fixed phrase rather than failing the scan.
std::string skipped_outside_note(const fs::path& path) {
    std::string shown;
    try {
        shown = path_to_utf8(path);
    } catch (const std::exception&) {
        shown = "(a path with no UTF-8 form)";
    }
    return "Skipped " + shown + ": it resolves outside the skills folder";
}

// One line per skill with everything wrong with it.
std::string warnings_note(const Skill& skill, const std::string& where) {
    std::string note = "Skill '" + skill.id + "' (" + where + "): ";
    // Joins with "; ", e.g. warnings "a" and "b" give "Skill 'x' (where): a; b".
    for (std::size_t i = 0; i < skill.warnings.size(); ++i) note += (i ? "; " : "") + skill.warnings[i];
    return note;
}

void log_notes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) log_line(LogLevel::WARNING, note);
}

// Zeros go on the left up to `width`; a longer number is kept whole, so year 12345 with width 4
// stays "12345".
void append_zero_padded(std::string& out, std::uint64_t value, std::size_t width) {
    const std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// No bounds check: callers must ensure pos + count is within `text`, which parse_utc_timestamp
// does by first requiring exactly 20 characters.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

// --- UTC stamps of the activity file ---------------------------------------------

std::int64_t now_timestamp_100ns() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Floor division so a negative count lands on the day before: -1 gives days -1 and rest 86399,
// which formats as 23:59:59.
std::string format_utc_timestamp(std::int64_t seconds) {
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    const auto second_of_day = static_cast<unsigned>(rest);
    // A negative year gets a leading minus and its magnitude is padded to four digits.
    std::string out = date.year < 0 ? "-" : "";
    append_zero_padded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    out += '-';
    append_zero_padded(out, date.month, 2);
    out += '-';
    append_zero_padded(out, date.day, 2);
    out += 'T';
    append_zero_padded(out, second_of_day / 3600, 2);
    out += ':';
    append_zero_padded(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_zero_padded(out, second_of_day % 60, 2);
    out += 'Z';
    return out;
}

bool parse_utc_timestamp(std::string_view text, std::int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day) ||
        !read_digits(text, 11, 2, hour) || !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second)) {
        return false;
    }
    // Field ranges as the C library's reader checks them; a day past the end
    // of its month rolls over, as timegm would do.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    // A second of 60 is accepted and simply adds into the next minute, as the day overflow adds
    // into the next month.
    seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

// --- SkillManager ---------------------------------------------------------------

void SkillManager::set_skills_dir(std::string path) { skills_dir_ = std::move(path); }

// Both wrappers forward to the free functions of skill_document.hpp; they take no lock and touch
// no state.
SkillLoadResult SkillManager::parse_skill_content(const std::string& content, const std::string& default_name) {
    return parse_skill_document(content, default_name);
}

SkillLoadResult SkillManager::load_skill_file(const std::string& path) { return load_skill_document(path); }

// An id match wins over an alias, so a display name equal to another skill's id finds that other
// skill.
const SkillManager::Entry* SkillManager::find_locked(const std::string& name) const {
    if (const auto it = skills_.find(name); it != skills_.end()) return &it->second;
    if (const auto alias = aliases_.find(name); alias != aliases_.end()) {
        if (const auto it = skills_.find(alias->second); it != skills_.end()) return &it->second;
    }
    return nullptr;
}

SkillManager::Entry* SkillManager::find_locked(const std::string& name) {
    // Delegates to the const overload; casting the const away is sound because this overload is
    // reached only through a non-const object.
    return const_cast<Entry*>(std::as_const(*this).find_locked(name));
}

// Both maps are cleared first, so skills removed from disk drop out; a missing or unset folder
// leaves the library empty, and every entry is created not loaded.
void SkillManager::rescan_locked(std::vector<std::string>& log_lines) {
    skills_.clear();
    aliases_.clear();
    if (skills_dir_.empty()) return;
    const fs::path root = path_from_utf8(skills_dir_);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    const fs::path resolved_root = real_root(skills_dir_);
    // An error while walking ends the scan; what was read so far stays.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        std::string name;
        try {
            name = path_to_utf8(it->path().filename());
        } catch (const std::exception&) {
            continue;  // a name with no UTF-8 form cannot be a skill id
        }
        // Hidden folders such as ones beginning with a dot are skipped; the activity file's name
        // begins with one too.
        if (name.empty() || name.front() == '.') continue;
        // Some collections name the file in lower case; the usual name wins
        // when both are there.
        fs::path skill_file = it->path() / "SKILL.md";
        if (!fs::exists(skill_file, entry_ec)) {
            skill_file = it->path() / "skill.md";
            if (!fs::exists(skill_file, entry_ec)) continue;
        }
        // The folder and the file are checked separately: either a linked skill folder or a linked
        // SKILL.md pointing elsewhere gets the skill skipped.
        if (!resolves_inside(resolved_root, it->path()) || !resolves_inside(resolved_root, skill_file)) {
            log_lines.push_back(skipped_outside_note(skill_file));
            continue;
        }
        SkillLoadResult loaded = load_skill_document(path_to_utf8(skill_file));
        if (!loaded.success) continue;
        if (!loaded.skill.warnings.empty()) log_lines.push_back(warnings_note(loaded.skill, loaded.skill.path));
        const std::string display_name = loaded.skill.metadata.name;
        // The folder name is the key, so keys are unique; when two skills share a display name the
        // alias of the one iterated later wins.
        skills_[name] = Entry{std::move(loaded.skill), false};
        if (display_name != name) aliases_[display_name] = name;
    }
}

// The notes are logged once the lock is released: the log takes a lock of
// its own, and nothing else may wait on the library meanwhile.

int SkillManager::load_all() {
    std::vector<std::string> notes;
    int count = 0;
    {
        std::unique_lock lock(mutex_);
        if (skills_dir_.empty()) return 0;
        rescan_locked(notes);
        // Every skill found on disk starts loaded, so all of them appear in the catalog until
        // unloaded.
        for (auto& [id, entry] : skills_) entry.loaded = true;
        count = static_cast<int>(skills_.size());
    }
    log_notes(notes);
    return count;
}

int SkillManager::replace_with_host_skills(std::vector<Skill> skills) {
    std::vector<std::string> notes;
    int count = 0;
    {
        std::unique_lock lock(mutex_);
        skills_.clear();
        aliases_.clear();
        for (Skill& skill : skills) {
            // The host's id wins over its name as the key; a skill with neither is dropped without
            // a note.
            std::string key = skill.id.empty() ? skill.metadata.name : skill.id;
            if (key.empty()) continue;
            skill.id = key;
            if (skill.metadata.name.empty()) skill.metadata.name = key;
            // Clearing dir makes list_reference_names use the in-memory references instead of
            // reading a folder.
            skill.path.clear();
            skill.dir.clear();
            // A repeated key replaces the earlier skill, so the count returned counts distinct
            // keys only.
            if (skills_.count(key) != 0) {
                // The earlier skill of this key goes, and with it its alias.
                std::erase_if(aliases_, [&](const auto& alias) { return alias.second == key; });
            }
            if (!skill.warnings.empty()) notes.push_back(warnings_note(skill, "from the host"));
            if (skill.metadata.name != key) aliases_[skill.metadata.name] = key;
            skills_[key] = Entry{std::move(skill), true};
        }
        count = static_cast<int>(skills_.size());
    }
    log_notes(notes);
    return count;
}

std::optional<Skill> SkillManager::get_skill(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const Entry* entry = find_locked(name);
    if (!entry) return std::nullopt;
    // A copy is returned so the caller holds nothing that a later rescan could invalidate.
    return entry->skill;
}

std::vector<SkillReference> SkillManager::get_references(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const Entry* entry = find_locked(name);
    if (!entry) return {};
    return entry->skill.references;
}

std::vector<std::string> SkillManager::list_reference_names(const std::string& name) const {
    std::string dir;
    std::string root;
    std::vector<std::string> names;
    {
        std::shared_lock lock(mutex_);
        const Entry* entry = find_locked(name);
        if (!entry) return {};
        dir = entry->skill.dir;
        root = skills_dir_;
        // Host skills have no folder, so their names come from the in-memory references while the
        // lock is held.
        if (dir.empty()) {
            for (const SkillReference& reference : entry->skill.references) names.push_back(reference.path);
        }
    }
    if (!dir.empty()) {
        // Outside the lock: a slow disk must not hold up the prompt builder.
        std::error_code ec;
        const fs::path references = path_from_utf8(dir) / "references";
        const fs::path resolved_root = real_root(root);
        // Only regular files directly inside references/ are listed; is_regular_file follows
        // links, so resolves_inside decides whether a linked file may stay.
        for (fs::directory_iterator it(references, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec)) continue;
            if (!resolves_inside(resolved_root, it->path())) {
                log_line(LogLevel::WARNING, skipped_outside_note(it->path()));
                continue;
            }
            // A file name with no UTF-8 form is left out without a note.
            try {
                names.push_back("references/" + path_to_utf8(it->path().filename()));
            } catch (const std::exception&) {
            }
        }
    }
    // Sorting gives a stable order whatever order the directory or the host supplied.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SkillManager::all_skill_names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    names.reserve(skills_.size());
    // Display names, not ids, are listed, so two skills sharing a name appear twice.
    for (const auto& [id, entry] : skills_) names.push_back(entry.skill.metadata.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SkillManager::loaded_skill_names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [id, entry] : skills_) {
        if (entry.loaded) names.push_back(entry.skill.metadata.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool SkillManager::is_loaded(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const Entry* entry = find_locked(name);
    return entry && entry->loaded;
}

bool SkillManager::mark_loaded(const std::string& name) {
    std::unique_lock lock(mutex_);
    Entry* entry = find_locked(name);
    if (!entry) return false;
    entry->loaded = true;
    return true;
}

// Returns false both for an unknown name and for a skill that is already unloaded.
bool SkillManager::unload(const std::string& name) {
    std::unique_lock lock(mutex_);
    Entry* entry = find_locked(name);
    if (!entry || !entry->loaded) return false;
    entry->loaded = false;
    return true;
}

namespace {

// Name order, ties broken by id so equal names still list the same way each time.
void sort_by_name(std::vector<const Skill*>& skills) {
    std::sort(skills.begin(), skills.end(), [](const Skill* a, const Skill* b) {
        if (a->metadata.name != b->metadata.name) return a->metadata.name < b->metadata.name;
        return a->id < b->id;
    });
}

// Pads to at least `width`; longer text is not cut, so that row's later columns shift right.
void append_padded(std::string& out, const std::string& text, std::size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

// Only loaded skills enter the catalog; mode "none" is left out and any mode other than "full" is
// treated as a summary. Summary entries show the description as text, full entries carry it as an
// attribute and include the whole body.
std::string SkillManager::catalog_prompt() const {
    std::shared_lock lock(mutex_);
    std::vector<const Skill*> summary;
    std::vector<const Skill*> full;
    for (const auto& [id, entry] : skills_) {
        if (!entry.loaded) continue;
        const std::string& mode = entry.skill.metadata.inline_mode;
        if (mode == "none") continue;
        (mode == "full" ? full : summary).push_back(&entry.skill);
    }
    // Nothing to list means an empty prompt, without the heading.
    if (summary.empty() && full.empty()) return {};
    sort_by_name(summary);
    sort_by_name(full);

    std::string out = kCatalogHeading;
    out += "<available_skills>\n";
    for (const Skill* skill : summary) {
        out += "<skill name=\"" + skill->metadata.name + "\"";
        if (!skill->metadata.version.empty()) out += " version=\"" + skill->metadata.version + "\"";
        out += " mode=\"summary\">\n";
        if (!skill->metadata.description.empty()) out += skill->metadata.description + "\n";
        out += "</skill>\n";
    }
    if (!summary.empty()) out += "\n";
    for (const Skill* skill : full) {
        out += "<skill name=\"" + skill->metadata.name + "\"";
        if (!skill->metadata.version.empty()) out += " version=\"" + skill->metadata.version + "\"";
        if (!skill->metadata.description.empty()) out += " description=\"" + skill->metadata.description + "\"";
        out += " mode=\"full\">\n";
        out += skill->body;
        // Keeps the closing tag on a line of its own when the body lacks a final newline.
        if (!skill->body.empty() && skill->body.back() != '\n') out += "\n";
        out += "</skill>\n\n";
    }
    out += "</available_skills>";
    return out;
}

std::string SkillManager::list_table() const {
    std::shared_lock lock(mutex_);
    // Rows are ordered by display name, then id; an empty name shows the id and empty fields show
    // "-".
    if (skills_.empty()) return "No skills available.\n";
    std::vector<const Entry*> entries;
    entries.reserve(skills_.size());
    for (const auto& [id, entry] : skills_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
        if (a->skill.metadata.name != b->skill.metadata.name) return a->skill.metadata.name < b->skill.metadata.name;
        return a->skill.id < b->skill.id;
    });

    std::string out;
    append_padded(out, "Name", 20);
    append_padded(out, "Version", 10);
    append_padded(out, "Loaded", 10);
    out += "Description\n";
    out.append(70, '-');
    out += "\n";
    for (const Entry* entry : entries) {
        const SkillMetadata& meta = entry->skill.metadata;
        append_padded(out, meta.name.empty() ? entry->skill.id : meta.name, 20);
        append_padded(out, meta.version.empty() ? "-" : meta.version, 10);
        append_padded(out, entry->loaded ? "Yes" : "No", 10);
        out += meta.description.empty() ? "-" : meta.description;
        out += "\n";
        // Warnings follow their skill's row, indented, one per line.
        for (const std::string& warning : entry->skill.warnings) out += "    warning: " + warning + "\n";
    }
    return out;
}

void SkillManager::read_activity_locked() {
    if (skills_dir_.empty()) return;
    std::string text;
    // A missing, unreadable or empty file leaves the stamps as they are.
    if (!read_entire_file(path_from_utf8(skills_dir_) / kActivityFileName, text) || text.empty()) return;
    const json root = parse_json_bounded(text);
    if (!root.is_object()) return;
    const auto entries = root.find("entries");
    // Accepts both {"entries": {...}} and a flat object of id to stamp.
    const json& source = entries != root.end() && entries->is_object() ? *entries : root;
    for (const auto& [id, value] : source.items()) {
        if (!value.is_string()) continue;
        std::int64_t seconds = 0;
        // A stamp that does not parse, or is at or before the epoch, is skipped; others overwrite
        // the same id already held in memory.
        if (!parse_utc_timestamp(value.get_ref<const std::string&>(), seconds) || seconds <= 0) continue;
        activity_[id] = seconds * kTicksPerSecond;
    }
}

void SkillManager::write_activity_locked() const {
    if (skills_dir_.empty()) return;
    json entries = json::object();
    for (const auto& [id, stamp] : activity_) {
        // A zero stamp is treated as absent and not written.
        if (stamp == 0) continue;
        // A directory name need not be UTF-8; JSON keys must be.
        entries[valid_utf8(id)] = format_utc_timestamp(stamp / kTicksPerSecond);
    }
    json root = json::object();
    root["entries"] = std::move(entries);
    root["version"] = 1;
    // If the map cannot be serialised the file is left untouched and the failure is silent.
    const std::optional<std::string> text = try_dump_json(root, 2);
    if (!text) return;
    // Atomic replacement: a reader or a crash never sees half a file.
    (void)write_file_atomic(path_from_utf8(skills_dir_) / kActivityFileName, *text);
}

void SkillManager::record_activity(const std::string& name, std::int64_t time_stamp) {
    std::unique_lock lock(mutex_);
    // A name that matches no skill records nothing and does not read the file.
    const Entry* entry = find_locked(name);
    if (!entry) return;
    // The stamp is keyed by id, so recording through an alias or through the id updates the same
    // entry.
    const std::string id = entry->skill.id;
    // The file is read before the first write so stamps of skills not recorded this run survive
    // the rewrite.
    if (!activity_read_) {
        activity_read_ = true;
        read_activity_locked();
    }
    // `time_stamp` is expected in 100-ns ticks, the unit of now_timestamp_100ns, since writing
    // divides by ticks per second.
    activity_[id] = time_stamp;
    // The whole map is rewritten on each call while the exclusive lock is held, so concurrent
    // records cannot interleave their writes.
    write_activity_locked();
}

}  // namespace vexa
