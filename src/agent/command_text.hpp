#pragma once
// The small text helpers the slash commands share.

#include "agent/command_processor.hpp"
#include "config/text_util.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::command_text {

inline CommandResult answer(bool success, std::string message) {
    CommandResult result;
    result.success = success;
    result.message = std::move(message);
    return result;
}

// The argument text (already trimmed) split at every single space, so that
// consecutive spaces give empty words. An empty text has no words.
inline std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(' ', from);
        words.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return words;
        from = at + 1;
    }
}

inline std::string join_words(const std::vector<std::string>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) out += ' ';
        out += words[i];
    }
    return out;
}

// What follows the first occurrence of `word` in `text`, trimmed; empty when
// `word` does not occur. Lets selectors and values keep their inner spaces.
inline std::string text_after(const std::string& text, const std::string& word) {
    const std::size_t at = text.find(word);
    if (at == std::string::npos) return {};
    return trim_space(std::string_view(text).substr(at + word.size()));
}

}  // namespace vexa::command_text

namespace vexa {

class Agent;

// /config set <key> <value>; `words` is the argument split at spaces.
CommandResult config_set_command(Agent& agent, const std::string& argument, const std::vector<std::string>& words);

}  // namespace vexa
