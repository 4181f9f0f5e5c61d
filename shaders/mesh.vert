// Mesh vertex program: positions through the draw's model-view-projection matrix.
#version 450

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;

// One 256-byte slot of the dynamic uniform buffer per draw.
layout(set = 0, binding = 0, std140) uniform MeshConstants {
    mat4 mvp; // column-major
    vec4 material_color;
} constants;

layout(location = 0) out vec2 frag_texcoord;

void main() {
    gl_Position = constants.mvp * vec4(position, 1.0);
    frag_texcoord = texcoord;
}
