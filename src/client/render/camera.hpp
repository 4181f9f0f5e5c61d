// The camera and its matrices: a left-handed look-at view (+Z into the screen) and a
// perspective projection with clip depth from 0 at the near plane to 1 at the far plane.
#pragma once

#include "client/render/coordinate.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/math/quaternion.hpp"
#include "lib/math/vector3.hpp"

namespace client::render::camera {

struct Camera {
    lib::math::vector3::Vector3 position; // metres, world space
    lib::math::quaternion::Quaternion orientation;
};

// The view matrix's up hint.
inline constexpr lib::math::vector3::Vector3 up{0.0f, 1.0f, 0.0f};

// (0, 0, 1) rotated by the orientation, normalised.
lib::math::vector3::Vector3 forward(const Camera& camera);

// The identity when eye and target coincide or the view direction is parallel to the hint.
lib::math::matrix4::Matrix4 viewMatrix(lib::math::vector3::Vector3 eye,
                                       lib::math::vector3::Vector3 target,
                                       lib::math::vector3::Vector3 up_hint);

lib::math::matrix4::Matrix4 perspective(float fov_y_rad, float aspect, float near_z, float far_z);

// Projection · view for the camera looking along its forward direction.
lib::math::matrix4::Matrix4 makeViewProjection(const Camera& camera,
                                               const coordinate::CoordinateContext& coordinate_context,
                                               float aspect);

} // namespace client::render::camera
