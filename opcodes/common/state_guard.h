// Recursive filters carry their state from sample to sample. Once that state
// is no longer finite (an infinite or NaN input, a moment of settings past
// what the recurrence can hold) it never decays by itself: the filter would
// stay silent or NaN for the rest of the note, and, with its keep-state
// switch on, into every later note of a reused instance. Each such filter
// checks its state once a period, and at init when it keeps it, and clears
// what has gone.
#pragma once

#include <cmath>
#include <cstddef>

namespace quarel {

// Beyond this no signal of any 0dbfs is left, only a recurrence running away;
// it stays far enough below the float range that a period's products of such
// a state still compare.
inline constexpr double kStateLimit = 1e30;

template <class T>
inline bool state_sound(T v)
{
    return std::fabs(static_cast<double>(v)) <= kStateLimit;  // false for NaN
}

// Clears every one of the values when any of them has gone; true when it did.
template <class... T>
inline bool clear_unsound(T &...s)
{
    if ((state_sound(s) && ...))
        return false;
    ((s = T{}), ...);
    return true;
}

// Whether none of the values has gone: one pass the compiler vectorises, so
// that a period's output or a kept line is cheap to look at whole.
template <class T>
inline bool all_sound(const T *v, size_t n)
{
    int bad = 0;
    for (size_t i = 0; i < n; i++)
        bad |= !(std::fabs(v[i]) <= static_cast<T>(kStateLimit));
    return bad == 0;
}

// The same as clear_unsound over an array of states.
template <class T>
inline bool clear_unsound(T *s, size_t n)
{
    if (all_sound(s, n))
        return false;
    for (size_t i = 0; i < n; i++)
        s[i] = T{};
    return true;
}

}  // namespace quarel
