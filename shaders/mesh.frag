// Mesh pixel program: the material colour times the selected texture, no lighting.
#version 450
#extension GL_EXT_nonuniform_qualifier : require

layout(location = 0) in vec2 frag_texcoord;

layout(set = 0, binding = 0, std140) uniform MeshConstants {
    mat4 mvp;
    vec4 material_color;
} constants;

layout(set = 0, binding = 1) uniform sampler2D textures[16];

layout(push_constant) uniform DrawPush {
    uint texture_index;
} draw;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = constants.material_color *
                texture(textures[nonuniformEXT(draw.texture_index)], frag_texcoord);
}
