// SPDX-License-Identifier: Apache-2.0
#include "bus/server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace vimo::bus {

Result<Caller> CallerOf(sd_bus_message* m)
{
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender) return Fail(ErrorKind::PermissionDenied, "caller has no bus name");
    return Caller{sender, m};
}

Result<uid_t> CallerUid(const Caller& caller)
{
    if (caller.uid) return *caller.uid;
    sd_bus_creds* raw = nullptr;
    int r =
        sd_bus_query_sender_creds(caller.message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
    std::unique_ptr<sd_bus_creds, Free<sd_bus_creds_unref>> creds(raw);
    if (r < 0) return std::unexpected(SystemError("query the caller's user", r));
    uid_t uid = 0;
    if ((r = sd_bus_creds_get_euid(raw, &uid)) < 0)
        return std::unexpected(SystemError("query the caller's user", r));
    return uid;
}

namespace {
std::atomic<ErrorReplyObserver> errorReplyObserver{nullptr};
}  // namespace

void ObserveErrorReplies(ErrorReplyObserver observer)
{
    errorReplyObserver = observer;
}

int ReplyError(sd_bus_message* call, const Error& error)
{
    if (auto observer = errorReplyObserver.load()) observer(call, error);
    return sd_bus_reply_method_errorf(call, ErrorName(error.kind), "%s", error.message.c_str());
}

Error UnbuildableReply(sd_bus_message* call, int r)
{
    const char* member = sd_bus_message_get_member(call);
    std::string text =
        std::string("cannot build the reply to ") + (member ? member : "the call") + ": ";
    text += r == -EINVAL
                ? "a value cannot travel on the bus (a string with a NUL byte or invalid UTF-8)"
                : std::strerror(-r);
    return Error{ErrorKind::DeviceError, std::move(text)};
}

VtableBuilder::VtableBuilder()
{
    m_entries.push_back(SD_BUS_VTABLE_START(0));
}

const char* VtableBuilder::keep(std::string text)
{
    return m_strings.emplace_back(std::move(text)).c_str();
}

void VtableBuilder::addMethod(const char* member, std::string in, std::string out,
                              const std::vector<const char*>& inNames,
                              const std::vector<const char*>& outNames,
                              sd_bus_message_handler_t handler)
{
    // sd-bus wants all argument names as one block of NUL-terminated strings.
    std::string names;
    for (const char* n : inNames) names.append(n).push_back('\0');
    for (const char* n : outNames) names.append(n).push_back('\0');
    const char* memberText = keep(member);
    const char* inText = keep(std::move(in));
    const char* outText = keep(std::move(out));
    const char* namesText = keep(std::move(names));
    m_entries.push_back(SD_BUS_METHOD_WITH_NAMES_OFFSET(memberText, inText, "", outText, "",
                                                        handler, 0, SD_BUS_VTABLE_UNPRIVILEGED));
    m_entries.back().x.method.names = namesText;
}

const sd_bus_vtable* VtableBuilder::Table()
{
    if (!m_finished) {
        m_entries.push_back(SD_BUS_VTABLE_END);
        m_finished = true;
    }
    return m_entries.data();
}

}  // namespace vimo::bus
