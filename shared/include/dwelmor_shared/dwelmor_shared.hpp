// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The timeline document model: plain data types of the render timeline, their JSON readers and
// writers, and the clip time rules.
#pragma once

#include "dwelmor_shared/effect.hpp"
#include "dwelmor_shared/float_format.hpp"
#include "dwelmor_shared/grade_node.hpp"
#include "dwelmor_shared/project.hpp"
#include "dwelmor_shared/property.hpp"
#include "dwelmor_shared/read.hpp"
#include "dwelmor_shared/title.hpp"
#include "dwelmor_shared/write.hpp"
