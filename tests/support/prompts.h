// SPDX-License-Identifier: Apache-2.0
// Answers typed at a program's prompts, each once its prompt is shown.
#pragma once

#include <string>
#include <vector>

#include "support/pty_session.h"

namespace vimo::testing {

/// A prompt to wait for and the line to type once it is shown.
struct Step {
    std::string prompt;
    std::string answer;
};

/// Waits for each prompt in turn and types its answer and a line feed; a prompt that does
/// not appear fails the test (with the output so far) and its answer is typed all the same.
void AnswerPrompts(PtySession& session, const std::vector<Step>& steps);

}  // namespace vimo::testing
