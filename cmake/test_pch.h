#pragma once
// The test binaries' precompiled header: the shared one and GoogleTest,
// which every test file includes.
#include "pch.h"

#include <gtest/gtest.h>
