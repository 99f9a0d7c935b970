// The block store's checksum and slices: what the store needs of a block
// in memory, read where it lies.  The store's files are read and written
// in R; only these passes over memory are here, so that checking a block
// costs a small part of reading it, and writing one copies no more than a
// slice at a time.
#include "kernels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
constexpr int kLanes = 8;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 29);
}

// Word i of the payload goes to lane i % 8: eight independent chains, so
// that the multiplications overlap and the sum keeps up with the memory;
// each lane is order-sensitive, and the lanes are folded in order, so that
// moved words change the sum.
class Checksum {
public:
    Checksum() {
        for (int l = 0; l < kLanes; ++l)
            lanes_[l] = kMultiplier * static_cast<std::uint64_t>(l + 1);
    }

    void feed(const double* data, std::int64_t n) {
        std::int64_t i = 0;
        for (; i < n && count_ % kLanes != 0; ++i) one(data[i]);
        std::uint64_t lanes[kLanes];
        std::memcpy(lanes, lanes_, sizeof lanes);
        for (; i + kLanes <= n; i += kLanes) {
            std::uint64_t words[kLanes];
            std::memcpy(words, data + i, sizeof words);
            for (int l = 0; l < kLanes; ++l) lanes[l] = mix(lanes[l], words[l]);
            count_ += kLanes;
        }
        std::memcpy(lanes_, lanes, sizeof lanes);
        for (; i < n; ++i) one(data[i]);
    }

    std::uint64_t value() const {
        std::uint64_t sum = mix(0, static_cast<std::uint64_t>(count_));
        for (int l = 0; l < kLanes; ++l) sum = mix(sum, lanes_[l]);
        return mix(sum, sum >> 32);
    }

private:
    void one(double x) {
        std::uint64_t word;
        std::memcpy(&word, &x, sizeof word);
        const int lane = static_cast<int>(count_ % kLanes);
        lanes_[lane] = mix(lanes_[lane], word);
        ++count_;
    }

    std::uint64_t lanes_[kLanes];
    std::int64_t count_ = 0;
};

void checkRows(const Eigen::Map<Eigen::MatrixXd>& A, Eigen::Index first, Eigen::Index count) {
    if (first < 0 || count < 0 || first + count > A.rows())
        throw std::invalid_argument("the row range must lie within the matrix");
}

}  // namespace

std::uint64_t storeChecksumOfColumns(const std::vector<const double*>& columns,
                                     Eigen::Index count) {
    Checksum sum;
    for (const double* column : columns) sum.feed(column, static_cast<std::int64_t>(count));
    return sum.value();
}

// The sum runs on across columns, so a block's rows are summed alike
// whether they fill the matrix or are a range of its rows.
std::uint64_t storeChecksum(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count) {
    checkRows(A, first, count);
    std::vector<const double*> columns;
    for (Eigen::Index j = 0; j < A.cols(); ++j) columns.push_back(A.data() + j * A.rows() + first);
    return storeChecksumOfColumns(columns, count);
}

void storeSlice(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count,
                Eigen::Index from, Eigen::Index n, double* out) {
    checkRows(A, first, count);
    if (from < 0 || n < 0 || (n > 0 && (count == 0 || from + n > count * A.cols())))
        throw std::invalid_argument("the slice must lie within the block");
    while (n > 0) {
        const Eigen::Index column = from / count, row = from % count;
        const Eigen::Index take = std::min(n, count - row);
        std::memcpy(out, A.data() + column * A.rows() + first + row, sizeof(double) * take);
        out += take;
        from += take;
        n -= take;
    }
}
