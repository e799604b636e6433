#pragma once
// Deadlines live in platform, below every module that sets one; the name
// stays here for the callers that still spell it proctree::Deadline.

#include "platform/deadline.hpp"

namespace pelk::proctree {

using platform::Deadline;

}  // namespace pelk::proctree
