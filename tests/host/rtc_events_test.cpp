// The queue of events from the data-channel engine to the page: order,
// batches, the deliveries that may wait for the page at once, and each
// connection's limit on what waits for the page.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc_events.h"

using nlohmann::json;

namespace {

// A queue whose deliveries are collected; the page runs them only when
// the test says so (page_ran).
class EventQueueTest : public ::testing::Test {
protected:
    void make(RtcQueueLimits limits) {
        queue_ = std::make_unique<RtcEventQueue>([this](const std::string& batch) { batches_.push_back(json::parse(batch)); },
                                                 limits);
    }

    // Runs the main context until nothing more is due; returns the
    // deliveries made meanwhile, each as the list of the events' "i".
    std::vector<std::vector<int>> deliveries() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::vector<std::vector<int>> made;
        for (const json& batch : batches_) {
            made.emplace_back();
            for (const json& event : batch) made.back().push_back(event["i"].get<int>());
        }
        batches_.clear();
        return made;
    }

    void page_ran(int count = 1) {
        for (int i = 0; i < count; ++i) queue_->delivered();
    }

    // An event whose text costs exactly `bytes` in the queue's count.
    static json event(int i, std::size_t bytes = 200) {
        json e = {{"i", i}, {"data", ""}};
        e["data"] = std::string(bytes - kRtcEventOverhead - e.dump().size(), 'x');
        return e;
    }

    std::unique_ptr<RtcEventQueue> queue_;
    std::vector<json> batches_;
};

using Batches = std::vector<std::vector<int>>;

TEST_F(EventQueueTest, EventsArriveInOrderInBatchesOfBoundedText) {
    make({.batch_text = 500, .connection_bytes = 1 << 20, .deliveries = 8});
    for (int i = 1; i <= 5; ++i) queue_->push(event(i));
    queue_->push(event(6, 2000));  // alone larger than a batch: it goes by itself
    queue_->push(7, event(7));
    EXPECT_EQ(deliveries(), (Batches{{1, 2, 3}, {4, 5}, {6}, {7}}));
    EXPECT_EQ(deliveries(), Batches{});
}

TEST_F(EventQueueTest, OnlyTheAllowedDeliveriesWaitForThePage) {
    make({.batch_text = 100, .connection_bytes = 1 << 20, .deliveries = 2});
    for (int i = 1; i <= 5; ++i) queue_->push(event(i));
    EXPECT_EQ(deliveries(), (Batches{{1}, {2}}));
    EXPECT_EQ(deliveries(), Batches{}) << "the page has run neither";
    page_ran();
    EXPECT_EQ(deliveries(), (Batches{{3}}));
    page_ran(2);
    EXPECT_EQ(deliveries(), (Batches{{4}, {5}}));
    page_ran(2);
    queue_->push(event(6));
    EXPECT_EQ(deliveries(), (Batches{{6}})) << "an idle queue delivers at once";
}

TEST_F(EventQueueTest, AConnectionIsRefusedWhileItsLimitWaitsForThePage) {
    make({.batch_text = 100, .connection_bytes = 600, .deliveries = 1});
    EXPECT_TRUE(queue_->push(1, event(1)));
    EXPECT_TRUE(queue_->push(1, event(2)));
    EXPECT_TRUE(queue_->push(1, event(3)));
    EXPECT_FALSE(queue_->push(1, event(4))) << "over the connection's 600 bytes";
    EXPECT_TRUE(queue_->push(2, event(5))) << "another connection has a limit of its own";
    queue_->push(event(6));  // the engine's own answers count against none
    // The first delivery goes to the page; its event leaves the count at once.
    EXPECT_EQ(deliveries(), (Batches{{1}}));
    EXPECT_TRUE(queue_->push(1, event(7)));
    EXPECT_FALSE(queue_->push(1, event(8)));
    // A page that reads again makes room as it reads.
    page_ran();
    EXPECT_EQ(deliveries(), (Batches{{2}}));
    EXPECT_TRUE(queue_->push(1, event(9)));
    for (int i = 0; i < 6; ++i) page_ran(), deliveries();
    EXPECT_TRUE(queue_->push(1, event(10, 600))) << "everything delivered: the whole limit is free again";
}

TEST_F(EventQueueTest, DroppingAConnectionForgetsWhatItHasWaiting) {
    make({.batch_text = 1 << 20, .connection_bytes = 600, .deliveries = 1});
    queue_->push(1, event(1));
    queue_->push(2, event(2));
    queue_->push(1, event(3));
    queue_->push(event(4));
    queue_->push(1, event(5));
    queue_->drop(1);
    EXPECT_EQ(deliveries(), (Batches{{2, 4}}));
    EXPECT_TRUE(queue_->push(1, event(6, 600))) << "its count starts again from nothing";
    page_ran();
    EXPECT_EQ(deliveries(), (Batches{{6}}));
}

}  // namespace
