/*
 * Checks that k-means++ seeding puts one pick in each well separated blob, returns equal picks for
 * 1 and 3 threads, and refuses to pick zero centres. Picks come back as row numbers, so the row
 * order built here ties a pick to its blob.
 */
#include <gtest/gtest.h>

#include <set>

#include "tamblewick/clustering.hpp"
#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"

using namespace tamblewick::engine;

TEST(KmeansPlusPlus, OneCentrePerBlobAndSameForAnyThreadCount) {
    const Eigen::Index per = 3000;
    RowMatrix<double> x(4 * per, 2);
    const auto z = normal(5, static_cast<std::size_t>(x.size()));
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        // Rows form four runs of 3000: row 7000 gives i / per = 2 and lies around (0, 50).
        const double cx = (i / per) % 2 ? 50.0 : 0.0, cy = (i / per) >= 2 ? 50.0 : 0.0;
        x(i, 0) = cx + z[static_cast<std::size_t>(2 * i)];
        x(i, 1) = cy + z[static_cast<std::size_t>(2 * i + 1)];
    }
    const auto one = kmeans_plusplus<double>(7, x, std::nullopt, 4, 3, true, 1);
    std::set<int64_t> blobs;
    for (int64_t c : one) blobs.insert(c / per);
    EXPECT_EQ(blobs.size(), 4u);
    EXPECT_EQ(one, kmeans_plusplus<double>(7, x, std::nullopt, 4, 3, true, 3));
    // More local trials than are weighed in one pass over the rows.
    EXPECT_EQ(kmeans_plusplus<double>(7, x, std::nullopt, 4, 21, true, 1),
              kmeans_plusplus<double>(7, x, std::nullopt, 4, 21, true, 3));
    EXPECT_THROW(kmeans_plusplus<double>(7, x, std::nullopt, 0, 3, true), ValueError);
}
