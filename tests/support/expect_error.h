// Checks that work fails with an error of a given kind and exact message.
//
//   EXPECT_TRUE(olva::test::fails_with<olva::ValidationError>(
//       [&] { parse(bytes); }, "Not a PE file"));
//
// The failure text names the kind and message that were thrown instead, or
// says that nothing was.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/errors.h"

namespace olva::test {

// Like fails_with, but the message need only contain `part` (for messages
// that carry computed values, such as libarchive's).
template <class Kind, class Work>
::testing::AssertionResult fails_containing(Work&& work, std::string_view part,
                                            bool whole = false) {
  const std::string_view message = part;
  try {
    work();
  } catch (const Error& error) {
    const bool kind_ok = dynamic_cast<const Kind*>(&error) != nullptr;
    const bool text_ok = whole ? error.message() == message
                               : error.message().find(part) != std::string::npos;
    if (kind_ok && text_ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw " << error.kind_name() << " \"" << error.message() << "\", expected "
           << Kind(std::string()).kind_name() << " \"" << message << "\"";
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "threw a non-olva exception: " << typeid(error).name()
                                         << " \"" << error.what() << "\"";
  }
  return ::testing::AssertionFailure() << "nothing was thrown, expected \"" << message << "\"";
}

template <class Kind, class Work>
::testing::AssertionResult fails_with(Work&& work, std::string_view message) {
  return fails_containing<Kind>(std::forward<Work>(work), message, true);
}

}  // namespace olva::test
