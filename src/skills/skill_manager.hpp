#pragma once
// The skill library: the skills read from the skills directory (each
// <id>/SKILL.md, or <id>/skill.md) or handed over by the host, the catalog
// block of the system prompt, the "/skill list" table, and the activity file
// that stamps when the model last read each skill. Reading one document is
// skill_document.hpp's.

#include "skills/skill_document.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa {

// The current wall-clock time in 100-nanosecond units since 1970-01-01 UTC.
std::int64_t now_timestamp_100ns();

// Seconds since 1970 UTC as "%Y-%m-%dT%H:%M:%SZ". No locale or time zone
// library is involved, so the text is the same on every platform.
std::string format_utc_timestamp(std::int64_t seconds);

// The inverse: exactly "YYYY-MM-DDTHH:MM:SSZ" (the "Z" required). False when
// the text has another form or a field is out of range.
bool parse_utc_timestamp(std::string_view text, std::int64_t& seconds);

class SkillManager {
public:
    // UTF-8; empty disables skills on disk and the activity file. Called once
    // at start-up, before any other thread uses the manager (takes no lock).
    void set_skills_dir(std::string path);
    const std::string& skills_dir() const { return skills_dir_; }

    // Rescans the skills directory and puts every skill found in the catalog,
    // logging one line per skill with warnings; returns the library size.
    // With no directory set: 0, nothing changes.
    int load_all();

    // load_skill_document and parse_skill_document, under their older names.
    static SkillLoadResult load_skill_file(const std::string& path);
    static SkillLoadResult parse_skill_content(const std::string& content, const std::string& default_name);

    // Replaces the whole library; every skill given is in the catalog, and
    // the warnings of each are logged. Returns the library size afterwards.
    int replace_with_host_skills(std::vector<Skill> skills);

    // Lookups take an id first, then a front-matter name (exact bytes).
    std::optional<Skill> get_skill(const std::string& name) const;
    std::vector<SkillReference> get_references(const std::string& name) const;
    // "references/<file>" for a skill on disk, the in-memory paths for a host
    // skill; sorted. The file system is read without holding the lock.
    std::vector<std::string> list_reference_names(const std::string& name) const;
    std::vector<std::string> all_skill_names() const;
    std::vector<std::string> loaded_skill_names() const;
    bool is_loaded(const std::string& name) const;
    bool mark_loaded(const std::string& name);
    bool unload(const std::string& name);

    // The catalog block of the system prompt; empty when nothing is shown.
    std::string catalog_prompt() const;
    // The table of "/skill list"; a skill's warnings follow its row.
    std::string list_table() const;

    // Stamps a skill's last load or view (100-ns units since 1970 UTC) and
    // rewrites the activity file. Unknown names change nothing.
    void record_activity(const std::string& name, std::int64_t time_stamp);

private:
    struct Entry {
        Skill skill;
        bool loaded = false;
    };

    const Entry* find_locked(const std::string& name) const;
    Entry* find_locked(const std::string& name);
    void rescan_locked(std::vector<std::string>& log_lines);
    void read_activity_locked();
    void write_activity_locked() const;

    std::string skills_dir_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> skills_;
    std::unordered_map<std::string, std::string> aliases_;  // metadata.name -> id, where they differ
    std::unordered_map<std::string, std::int64_t> activity_;
    bool activity_read_ = false;
};

}  // namespace vexa
