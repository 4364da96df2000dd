// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The timeline document model: plain data types of the render timeline, their JSON readers and
// writers, and the clip time rules.
#pragma once

#include "dwelmor_shared/float_format.hpp"
