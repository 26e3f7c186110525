// Settings store in a private temporary folder for the LAN tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/nvram/nvram.h"
#include "common/temp_store.h"

class LanStore : public TempStore {};
