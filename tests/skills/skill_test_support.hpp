#pragma once
// Shared by the skill tests: one-line descriptions of metadata, so a table row
// states all of a reading at once, and skill folders on disk.

#include "skills/skill_document.hpp"
#include "support/test_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::test {

inline std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
    return out + "]";
}

inline std::string describe(const SkillMetadata& m) {
    return "name=" + m.name + " desc=" + m.description + " ver=" + m.version + " mode=" + m.inline_mode +
           " tags=" + join(m.tags) + " agent=" + (m.agent_created ? "1" : "0") + " pinned=" + (m.pinned ? "1" : "0");
}

inline void write_skill(const std::filesystem::path& root, const std::string& dir, const std::string& text,
                        const std::string& file = "SKILL.md") {
    std::filesystem::create_directories(root / dir);
    write_text(root / dir / file, text);
}

}  // namespace vexa::test
