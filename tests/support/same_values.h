// Exact comparison of long value vectors for tests: a failure names the
// first index where they differ and both values there, where printing
// whole vectors of thousands of values would show nothing useful.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

template <typename T>
std::string exact_text(T value)
{
    std::ostringstream s;
    s << std::setprecision(std::numeric_limits<T>::max_digits10) << value;
    return s.str();
}

template <typename T>
::testing::AssertionResult same_values(const std::vector<T> &want, const std::vector<T> &got)
{
    const size_t n = want.size() < got.size() ? want.size() : got.size();
    for (size_t i = 0; i < n; i++) {
        if (!(want[i] == got[i]))
            return ::testing::AssertionFailure()
                   << "first difference at index " << i << " of " << want.size() << ": want "
                   << exact_text(want[i]) << ", got " << exact_text(got[i]);
    }
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << "sizes differ: want " << want.size() << ", got "
                                             << got.size() << " (equal up to index " << n << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
