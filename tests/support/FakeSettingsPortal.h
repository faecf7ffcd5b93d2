#pragma once
// A settings portal of the test's own on a private bus: it owns the portal's
// bus name and answers org.freedesktop.appearance color-scheme through
// ReadOne, or only through the older Read, and sends SettingChanged when the
// test changes the value. It runs on a thread of its own.
//
//   TestSupport::PrivateBus bus;
//   TestSupport::FakeSettingsPortal portal(bus.address(), 1);   // prefers dark
//   ASSERT_TRUE(portal.ready()) << portal.error();
//   portal.setColorScheme(2);                                    // SettingChanged

#include <cstdint>
#include <memory>
#include <string>

namespace TestSupport {

class FakeSettingsPortal {
public:
    // `readOne` false: a portal of the first version, which has Read only.
    FakeSettingsPortal(const std::string& busAddress, std::uint32_t colorScheme, bool readOne = true);
    ~FakeSettingsPortal();
    FakeSettingsPortal(const FakeSettingsPortal&) = delete;
    FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    // Changes the value and signals it.
    void setColorScheme(std::uint32_t colorScheme);
    // How many reads were answered.
    int reads() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    bool ready_ = false;
    std::string error_;
};

} // namespace TestSupport
