// A known start for the layout and panel tests: default settings, the fake library with an
// empty layout, the panel state cleared and the memory console in the 34-row mode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console_memory.h"
#include "fake_tamo.h"
#include "screen/panel_state.h"
#include "screen/screen_layout.h"

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = DefaultSettings();
        fake_tamo::Reset();
        commandChannel = 1;
        feedbackChannel = 1;
        std::fill(std::begin(switchState), std::end(switchState), uint8_t{0});
        std::fill(std::begin(sensorGroupState), std::end(sensorGroupState), uint8_t{0});
        cursorRow = 0;
        cursorColumn = 0;
        highlightedSwitch = 1;
        EndErrorHold();
        UseMemoryConsole();
    }
};
