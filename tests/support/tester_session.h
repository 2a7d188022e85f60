// SPDX-License-Identifier: Apache-2.0
// vimo-test driven from tests: under a pseudo-terminal in front of the test's module, item
// by item, compared with the exact text it prints.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/private_bus.h"
#include "support/prompts.h"
#include "support/pty_session.h"

namespace vimo::testing {

/// The tester's menu, shown at start and after every item.
extern const std::string kTesterMenu;

/// `text` as a regular expression that matches exactly it.
std::string RegexLiteral(const std::string& text);

/// vimo-test with a scratch working directory, in front of the test's module.
class TesterSession : public ModuleTest {
protected:
    /// Ends a tester that still runs with item 0, which must exit with status 0.
    void TearDown() override;

    /// Starts vimo-test in WorkDir() (ending one started before) and waits for its first
    /// menu.
    void StartTester();
    /// What the tester printed before its first menu.
    const std::string& StartupText() const { return m_startup; }
    /// Selects a menu item and types each answer once its prompt is shown; returns what
    /// the tester printed up to its next menu, without the empty line before the menu.
    std::string Run(const std::string& item, const std::vector<Step>& steps = {});
    /// Item 12; the new session's id and lower-case hex salt.
    std::pair<std::string, std::string> OpenSession();
    /// Item 14 with these answers; what the tester printed.
    std::string VerifyPin(const std::string& sid, const std::string& type, const std::string& pin);
    /// Opens a session and logs a role in (`type` "0" administrator, "1" user) with a PIN
    /// that must be right and hold all ten retries; the session id.
    std::string LoggedInSession(const std::string& type, const std::string& pin);

    const std::filesystem::path& WorkDir() const { return m_work.Path(); }

    TempDir m_work;
    std::unique_ptr<PtySession> m_tester;
    /// How much of the tester's output has been handed out.
    std::size_t m_consumed = 0;

private:
    std::string m_startup;
};

}  // namespace vimo::testing
