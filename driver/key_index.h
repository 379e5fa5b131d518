// A direct lookup from a small integer key (an ODBC type code) to the row of a constant table
// that holds it, built at compile time from the table itself, so the table stays the one list
// of its keys. A key outside the window, or in it twice, stops the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

template <typename Row, size_t N, int kFirst, int kLast>
class KeyIndex {
public:
    constexpr KeyIndex(const Row (&rows)[N], int16_t Row::*key) : rows_(rows) {
        static_assert(N < 128, "row numbers are kept in 8 bits");
        for (int8_t& slot : slots_) slot = -1;
        for (size_t i = 0; i < N; ++i) {
            int k = rows[i].*key;
            if (k < kFirst || k > kLast) throw "a key outside the index's window";
            if (slots_[static_cast<size_t>(k - kFirst)] != -1) throw "a key twice in the table";
            slots_[static_cast<size_t>(k - kFirst)] = static_cast<int8_t>(i);
        }
    }

    // The row holding `key`; nullptr when none does.
    constexpr const Row* Find(int key) const {
        if (key < kFirst || key > kLast) return nullptr;
        int8_t slot = slots_[static_cast<size_t>(key - kFirst)];
        return slot < 0 ? nullptr : &rows_[slot];
    }

private:
    const Row* rows_;
    std::array<int8_t, static_cast<size_t>(kLast - kFirst + 1)> slots_{};
};
