// Mesh pixel program: the material colour times the selected texture, no lighting.
#version 450

layout(location = 0) in vec2 frag_texcoord;

layout(set = 0, binding = 0, std140) uniform MeshConstants {
    mat4 mvp;
    vec4 material_color;
} constants;

layout(set = 0, binding = 1) uniform sampler2D textures[16];

// The texture index is a push constant, so it is the same for the whole draw: the array
// is indexed uniformly, which the software driver samples far faster than a per-lane index.
layout(push_constant) uniform DrawPush {
    uint texture_index;
} draw;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = constants.material_color * texture(textures[draw.texture_index], frag_texcoord);
}
