/*
 * Lets a ReAct loop read and extend a message list without knowing where it is kept.
 * ManagerConversationView forwards every call to a ConversationManager it references but does not
 * own, while LocalConversationView keeps its own vector. Each side builds tool results its own
 * way: the manager through add_tool_result, the local list through make_tool_result.
 */
#pragma once
// The message list a ReAct loop reads and extends: the session's conversation
// for an ordinary turn, a private list for an orchestrated task.

#include "conversation/chat_message.hpp"
#include "conversation/conversation_manager.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vexa {

class IConversationView {
public:
    virtual ~IConversationView() = default;
    virtual std::vector<ChatMessage>& messages() = 0;
    virtual void append(ChatMessage message) = 0;
    virtual void append_tool_result(const std::string& tool_call_id, const std::string& name,
                                    const std::string& content) = 0;
};

class ManagerConversationView final : public IConversationView {
public:
    explicit ManagerConversationView(ConversationManager& conversation) : conversation_(conversation) {}
    // Returns the manager's own vector, so edits made through it change the session's conversation
    // directly.
    std::vector<ChatMessage>& messages() override { return conversation_.messages(); }
    void append(ChatMessage message) override { conversation_.append(std::move(message)); }
    void append_tool_result(const std::string& tool_call_id, const std::string& name,
                            const std::string& content) override {
        conversation_.add_tool_result(tool_call_id, name, content);
    }

private:
    // Held by reference, so the manager must outlive the view.
    ConversationManager& conversation_;
};

class LocalConversationView final : public IConversationView {
public:
    LocalConversationView() = default;
    // Starts from messages moved in, such as a task's seed list; nothing appended here reaches the
    // session.
    explicit LocalConversationView(std::vector<ChatMessage> messages) : messages_(std::move(messages)) {}
    std::vector<ChatMessage>& messages() override { return messages_; }
    void append(ChatMessage message) override { messages_.push_back(std::move(message)); }
    void append_tool_result(const std::string& tool_call_id, const std::string& name,
                            const std::string& content) override {
        messages_.push_back(make_tool_result(tool_call_id, name, content));
    }

private:
    std::vector<ChatMessage> messages_;
};

}  // namespace vexa
