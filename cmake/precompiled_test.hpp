// The test executables' precompiled header: the project's common one and GoogleTest.
#pragma once

#include "cmake/precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
