#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ff::testing_support {

// Runs a test in a time zone of its own, given by rule so that no zone database is needed.
class InTimeZone {
public:
    explicit InTimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~InTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    InTimeZone(const InTimeZone&) = delete;
    InTimeZone& operator=(const InTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace ff::testing_support
