// What nearly every test translation unit parses first: the test framework
// and the standard headers, compiled once per build (about two thirds of a
// test file's compile time otherwise). The project's own headers stay out,
// so that changing them rebuilds only what includes them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
