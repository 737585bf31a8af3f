#include "platform/tray_shown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quilby {
namespace {

enum class Event {
    NameOwned,
    NameLost,
    WatcherCame,
    WatcherWent,
    Taken,
    Refused,
    Host,
    NoHost,
    Held,
    Let,
};

void apply(TrayShown& state, Event event) {
    switch (event) {
        case Event::NameOwned:
            return state.name_owned(true);
        case Event::NameLost:
            return state.name_owned(false);
        case Event::WatcherCame:
            return state.watcher_appeared();
        case Event::WatcherWent:
            return state.watcher_vanished();
        case Event::Taken:
            return state.item_registered(true);
        case Event::Refused:
            return state.item_registered(false);
        case Event::Host:
            return state.host_registered(true);
        case Event::NoHost:
            return state.host_registered(false);
        case Event::Held:
            return state.status_icon_held(true);
        case Event::Let:
            return state.status_icon_held(false);
    }
}

struct Step {
    Event event;
    bool item_shown;
    std::optional<bool> told;  // what take_change gives after the event
};

struct Story {
    std::string name;
    std::vector<Step> steps;
};

using E = Event;
constexpr std::nullopt_t none = std::nullopt;

class TrayShownStory : public ::testing::TestWithParam<Story> {};

TEST_P(TrayShownStory, FollowsTheTrays) {
    TrayShown state;
    EXPECT_FALSE(state.shown());
    EXPECT_EQ(state.take_change(), none);
    int i = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        apply(state, step.event);
        EXPECT_EQ(state.item_shown(), step.item_shown);
        EXPECT_EQ(state.take_change(), step.told);
        EXPECT_EQ(state.take_change(), none) << "a change is told once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stories, TrayShownStory,
    ::testing::Values(
        // The item shows once the watcher took it and has a host, in either order of answers.
        Story{"WatcherTakesTheItemWithAHost",
              {{E::NameOwned, false, none},
               {E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::Host, true, true}}},
        Story{"HostAnsweredFirst", {{E::WatcherCame, false, none}, {E::Host, false, none}, {E::Taken, true, true}}},
        // A watcher that refused the item, or has no host, shows nothing.
        Story{"RefusedItem", {{E::WatcherCame, false, none}, {E::Host, false, none}, {E::Refused, false, none}}},
        Story{"HostComesAndGoes",
              {{E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::NoHost, false, none},
               {E::Host, true, true},
               {E::NoHost, false, false},
               {E::Host, true, true}}},
        // Answers that arrive after their watcher went away count for nothing.
        Story{"LateAnswers",
              {{E::WatcherCame, false, none},
               {E::WatcherWent, false, none},
               {E::Taken, false, none},
               {E::Host, false, none}}},
        // The watcher going, a new one coming and the item's name being lost each undo what
        // the watcher had taken.
        Story{"WatcherGoes",
              {{E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::Host, true, true},
               {E::WatcherWent, false, false}}},
        Story{"NewWatcherKnowsNothingYet",
              {{E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::Host, true, true},
               {E::WatcherCame, false, false},
               {E::Host, false, none},
               {E::Taken, true, true}}},
        Story{"NameLost",
              {{E::NameOwned, false, none},
               {E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::Host, true, true},
               {E::NameLost, false, false},
               {E::NameOwned, false, none},
               {E::Taken, true, true}}},
        // The status icon in an X11 tray shows the icon on its own; the two together are one
        // stretch of being shown.
        Story{"StatusIconHeld", {{E::Held, false, true}, {E::Let, false, false}}},
        Story{"FromStatusIconToItem",
              {{E::Held, false, true},
               {E::WatcherCame, false, none},
               {E::Taken, false, none},
               {E::Host, true, none},
               {E::Let, true, none},
               {E::WatcherWent, false, false}}}),
    [](const ::testing::TestParamInfo<Story>& info) { return info.param.name; });

// The item registers only under its own name and with a watcher there to take it.
TEST(TrayShown, RegistersWithANameAndAWatcher) {
    TrayShown state;
    EXPECT_FALSE(state.can_register());
    state.name_owned(true);
    EXPECT_FALSE(state.can_register());
    state.watcher_appeared();
    EXPECT_TRUE(state.can_register());
    state.watcher_vanished();
    EXPECT_FALSE(state.can_register());
    state.watcher_appeared();
    state.name_owned(false);
    EXPECT_FALSE(state.can_register());
}

}  // namespace
}  // namespace quilby
