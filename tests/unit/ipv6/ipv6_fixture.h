// Settings store in a private temporary folder for the IPv6 tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"
#include "common/temp_store.h"

class Ipv6Store : public TempStore {};
