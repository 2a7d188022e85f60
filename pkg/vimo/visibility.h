// SPDX-License-Identifier: Apache-2.0
// What libvimo exports: it is built with hidden visibility, so that only what is marked
// VIMO_API here (the classes and functions of the installed headers) is part of its ABI.
#pragma once

#define VIMO_API __attribute__((visibility("default")))
