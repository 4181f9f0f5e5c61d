// Camera matrices: left-handed look-at and a 0..1-depth perspective, column-major.
#include "client/render/camera.hpp"

#include "lib/math/scalar.hpp"
#include "lib/math/trigonometry.hpp"

namespace client::render::camera {

namespace math = lib::math;
using math::vector3::Vector3;
using math::matrix4::Matrix4;

namespace {

float dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vector3 scaled(Vector3 v, float s) { return {v.x * s, v.y * s, v.z * s}; }

// Degrees to radians, as a single-precision factor.
constexpr float radians_per_degree = 0.017453292f;

} // namespace

Vector3 forward(const Camera& camera) {
    return math::vector3::normalize(math::quaternion::rotateVector(camera.orientation, {0.0f, 0.0f, 1.0f}));
}

// Builds an orthonormal basis: z is the normalised view direction, x = up_hint × z, and y = z × x.
// A zero scale after either normalisation takes the identity path.
Matrix4 viewMatrix(Vector3 eye, Vector3 target, Vector3 up_hint) {
    Vector3 z{target.x - eye.x, target.y - eye.y, target.z - eye.z};
    float s = math::scalar::inv(math::scalar::sqrt(dot(z, z)));
    if (s == 0.0f) {
        return math::matrix4::identity();
    }
    z = scaled(z, s);
    Vector3 x = cross(up_hint, z);
    s = math::scalar::inv(math::scalar::sqrt(dot(x, x)));
    if (s == 0.0f) {
        return math::matrix4::identity();
    }
    x = scaled(x, s);
    const Vector3 y = cross(z, x);
    // Column-major layout, so each basis axis fills a row of the rotation and the last column is
    // -dot(axis, eye). For eye (0,0,-5) looking at the origin: z=(0,0,1), x=(1,0,0), y=(0,1,0),
    // and the translation is (0,0,5).
    return Matrix4{x.x, y.x, z.x, 0.0f, x.y, y.y, z.y, 0.0f, x.z, y.z, z.z, 0.0f,
                   -dot(x, eye), -dot(y, eye), -dot(z, eye), 1.0f};
}

Matrix4 perspective(float fov_y_rad, float aspect, float near_z, float far_z) {
    // f is the cotangent of half the vertical field of view and scales both x and y.
    const float f = math::scalar::inv(math::trigonometry::tan(fov_y_rad * 0.5f));
    const float range = far_z - near_z;
    Matrix4 m = math::matrix4::identity();
    m[0] = f / aspect;
    m[5] = f;
    // Depth becomes far·(z−near)/(z·range) after the divide by w. With near 0.1 and far 200, z=0.1
    // maps to 0 and z=200 maps to 1.
    m[10] = far_z / range;
    // Copies view-space z into clip w so the divide gives perspective.
    m[11] = 1.0f;
    m[14] = -(far_z * near_z) / range;
    m[15] = 0.0f;
    return m;
}

Matrix4 makeViewProjection(const Camera& camera, const coordinate::CoordinateContext& coordinate_context,
                           float aspect) {
    // The target is one unit along forward; only the direction matters to viewMatrix.
    const Vector3 d = forward(camera);
    const Vector3 target{camera.position.x + d.x, camera.position.y + d.y, camera.position.z + d.z};
    const Matrix4 view = viewMatrix(camera.position, target, up);
    const float fov = coordinate_context.field_of_view_degrees * radians_per_degree;
    Matrix4 projection =
        perspective(fov, aspect, coordinate_context.near_plane, coordinate_context.far_plane);
    if (coordinate_context.flip_projection_y) {
        // Negating the y scale mirrors clip-space Y when the context asks for it.
        projection[5] = -projection[5];
    }
    return math::matrix4::multiply(projection, view);
}

} // namespace client::render::camera
