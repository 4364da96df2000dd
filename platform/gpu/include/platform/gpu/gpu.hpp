// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Our small GPU layer over Vulkan, shaped like WebGPU: include this one header.
//
// Users: the worker's bring-up, export target and read-back (framekiln::gpu, framekiln::nv12),
// the decode threads' YUV-to-RGBA conversion, the engine's compositor (layer pipelines from one
// GLSL template, layer slots, group textures, ping-pong accumulation, present pass) and the sound
// thread's own compositor on the shared device.
#pragma once

#include "platform/gpu/commands.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/types.hpp"
