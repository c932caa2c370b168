// The log's messages a piece at a time: each call gives those written since the last one.
#pragma once

#include "tests/support/log_lines.h"
#include "tests/support/support.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

class LogTail {
  public:
    std::vector<std::string> next() {
        const std::vector<std::string> all = log_lines::Messages(ReadLog());
        std::vector<std::string> fresh(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return fresh;
    }

  private:
    size_t m_seen = 0;
};

} // namespace testing_support
