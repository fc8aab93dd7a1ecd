// The module body: the docstring and the Python functions, registered in their fixed order.
// Every row names its parameters and defaults; the parameter kinds (and with them the
// conversion rules) come from the binding bodies' C++ types:
//   FloatArray / Int32Array (force-cast), Int64Array / Int8Array (safe casts only),
//   py::int_ (a device address: an int, nothing converted), py::object, py::sequence,
//   bool, int (int32), std::int64_t, std::uint64_t (stream, seed), float (float32), double.
#include <cstdint>

#include "attention_bindings.h"
#include "bindings.h"
#include "elementwise_bindings.h"
#include "kv_append_bindings.h"
#include "layernorm_bindings.h"
#include "qgemm_bindings.h"
#include "quantize_bindings.h"
#include "rmsnorm_bindings.h"
#include "rope_bindings.h"
#include "sampling_bindings.h"
#include "softmax_bindings.h"
#include "topk_bindings.h"
#include "kalporin/kalporin.h"

namespace kalporin {

namespace {

// Defaults, made once per registration as pybind11 turns them into Python objects.
// eps is the float32 nearest 1e-6, so it shows as 9.999999974752427e-07.
constexpr float kDefaultEps = 1e-6f;
// Passed as the stream argument whenever a launcher's caller leaves stream out. The launch bodies
// hand it to stream_handle as a std::uint64_t, and every launcher in this table gives stream this
// same default.
constexpr std::uint64_t kDefaultStream = 0;
// Default theta for rope_cpu and rope only. rope_launch and both bf16 rope launchers take theta
// with no default, so their callers must pass it.
constexpr double kDefaultTheta = 10000.0;
// Default pos_offset for rope_cpu and rope. Like theta, it has no default on the launch forms.
constexpr std::int64_t kDefaultPosOffset = 0;
// Default seed for the single-row samplers and the decode_step forms. The batched samplers take
// seeds with no default, and sample_topp_launch takes seed with none.
constexpr std::uint64_t kDefaultSeed = 0;
// Default t for every sampler that has a t default; sample_topp_launch is the only sampler whose t
// is required. It is stored as double, so the Python default is the float 1.0.
constexpr double kDefaultTemperature = 1.0;
// Default p, attached only to the decode_step family. Every sample_topp form and topp take p with
// no default.
constexpr double kDefaultTopP = 0.9;
// Default penalty of the decode_step family only. repetition_penalty and its cpu and launch forms
// require penalty explicitly.
constexpr double kDefaultPenalty = 1.0;

}  // namespace

// Registers each Python function on m by name. arg() supplies the keyword names in the order the
// binding bodies take their C++ parameters. A default written as arg(...) = value is converted to
// a Python object when this m.def runs, not at call time. Each name is registered once, so
// pybind11 forms no overloads.
void bind_module(py::module_& m) {
    // The docstring names the three families the suffixes follow: _cpu for the CPU reference, the
    // bare name for the staged CUDA form, and _launch for raw device pointers.
    m.doc() = "kalporin native module: CPU reference, staged CUDA, and raw device-pointer launchers";
    using py::arg;

    // 1
    m.def("cuda_available", &cuda_available, "True if a CUDA device context can be created.");

    // 2 - 23
    m.def("axpy_cpu", &py_axpy_cpu, arg("x"), arg("a"), arg("b"));
    // Staged twin of axpy_cpu with the same parameter list. Each pair in this block differs only
    // in where the work runs, so both members take the same arguments.
    m.def("axpy", &py_axpy, arg("x"), arg("a"), arg("b"));
    m.def("silu_cpu", &py_silu_cpu, arg("x"));
    m.def("silu", &py_silu, arg("x"));
    m.def("gelu_cpu", &py_gelu_cpu, arg("x"));
    m.def("gelu", &py_gelu, arg("x"));
    m.def("gelu_tanh_cpu", &py_gelu_tanh_cpu, arg("x"));
    m.def("gelu_tanh", &py_gelu_tanh, arg("x"));
    m.def("relu_cpu", &py_relu_cpu, arg("x"));
    m.def("relu", &py_relu, arg("x"));
    m.def("tanh_cpu", &py_tanh_cpu, arg("x"));
    m.def("tanh", &py_tanh, arg("x"));
    m.def("sigmoid_cpu", &py_sigmoid_cpu, arg("x"));
    m.def("sigmoid", &py_sigmoid, arg("x"));
    // temperature takes t with no default, unlike the samplers, where t defaults to
    // kDefaultTemperature.
    m.def("temperature_cpu", &py_temperature_cpu, arg("x"), arg("t"));
    m.def("temperature", &py_temperature, arg("x"), arg("t"));
    m.def("add_cpu", &py_add_cpu, arg("a"), arg("b"));
    m.def("add", &py_add, arg("a"), arg("b"));
    m.def("mul_cpu", &py_mul_cpu, arg("a"), arg("b"));
    m.def("mul", &py_mul, arg("a"), arg("b"));
    // swiglu names its operands gate and up, and those are the keyword names Python callers must
    // use.
    m.def("swiglu_cpu", &py_swiglu_cpu, arg("gate"), arg("up"));
    m.def("swiglu", &py_swiglu, arg("gate"), arg("up"));

    // 24 - 34
    m.def("axpy_launch", &py_axpy_launch, arg("in"), arg("out"), arg("n"), arg("a"), arg("b"),
          arg("stream") = kDefaultStream);
    // Launch forms take device addresses as py::int_ values, so in and out are passed as plain
    // integers. This table attaches no checks to them; it only fixes the names and the stream
    // default.
    m.def("silu_launch", &py_silu_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("gelu_launch", &py_gelu_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("gelu_tanh_launch", &py_gelu_tanh_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("relu_launch", &py_relu_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("tanh_launch", &py_tanh_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("sigmoid_launch", &py_sigmoid_launch, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    // temperature_launch puts t after n and before stream, so stream stays last and can still be
    // omitted.
    m.def("temperature_launch", &py_temperature_launch, arg("in"), arg("out"), arg("n"), arg("t"),
          arg("stream") = kDefaultStream);
    m.def("add_launch", &py_add_launch, arg("a"), arg("b"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("mul_launch", &py_mul_launch, arg("a"), arg("b"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("swiglu_launch", &py_swiglu_launch, arg("gate"), arg("up"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);

    // 35 - 43
    m.def("silu_launch_bf16", &py_silu_launch_bf16, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("gelu_launch_bf16", &py_gelu_launch_bf16, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("gelu_tanh_launch_bf16", &py_gelu_tanh_launch_bf16, arg("in"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);
    m.def("relu_launch_bf16", &py_relu_launch_bf16, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("tanh_launch_bf16", &py_tanh_launch_bf16, arg("in"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    m.def("sigmoid_launch_bf16", &py_sigmoid_launch_bf16, arg("in"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);
    m.def("add_launch_bf16", &py_add_launch_bf16, arg("a"), arg("b"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);
    m.def("mul_launch_bf16", &py_mul_launch_bf16, arg("a"), arg("b"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);
    m.def("swiglu_launch_bf16", &py_swiglu_launch_bf16, arg("gate"), arg("up"), arg("out"), arg("n"),
          arg("stream") = kDefaultStream);

    // 44
    m.def("rmsnorm_launch_bf16", &py_rmsnorm_launch_bf16, arg("x"), arg("weight"), arg("residual"), arg("out"),
          arg("rows"), arg("cols"), arg("eps"), arg("stream") = kDefaultStream);

    // 45 - 48
    m.def("layernorm_launch_bf16", &py_layernorm_launch_bf16, arg("x"), arg("weight"), arg("bias"), arg("out"),
          arg("rows"), arg("cols"), arg("eps"), arg("stream") = kDefaultStream);
    // softmax_launch_bf16 takes rows and cols, whereas softmax and softmax_cpu take only x.
    m.def("softmax_launch_bf16", &py_softmax_launch_bf16, arg("in"), arg("out"), arg("rows"), arg("cols"),
          arg("stream") = kDefaultStream);
    // Non-neox and neox rotary bf16 launchers are registered as two names, whereas rope_launch
    // below selects between them with a neox flag. theta and pos_offset have no defaults here.
    m.def("rope_launch_bf16", &py_rope_launch_bf16, arg("in"), arg("out"), arg("seq"), arg("dim"), arg("theta"),
          arg("pos_offset"), arg("stream") = kDefaultStream);
    m.def("rope_neox_launch_bf16", &py_rope_neox_launch_bf16, arg("in"), arg("out"), arg("seq"), arg("dim"),
          arg("theta"), arg("pos_offset"), arg("stream") = kDefaultStream);

    // 49 - 51
    m.def("rmsnorm_cpu", &py_rmsnorm_cpu, arg("x"), arg("weight"), arg("residual") = py::none(),
          arg("eps") = kDefaultEps);
    // residual defaults to None, so rmsnorm(x, weight) is a valid call. eps defaults to the
    // float32 kDefaultEps, and an explicit eps goes through the float32 conversion.
    m.def("rmsnorm", &py_rmsnorm, arg("x"), arg("weight"), arg("residual") = py::none(), arg("eps") = kDefaultEps);
    // The launch form has no residual default, so a caller must pass an address for residual; eps
    // is required too.
    m.def("rmsnorm_launch", &py_rmsnorm_launch, arg("x"), arg("weight"), arg("residual"), arg("out"), arg("rows"),
          arg("cols"), arg("eps"), arg("stream") = kDefaultStream);

    // 52 - 54
    m.def("layernorm_cpu", &py_layernorm_cpu, arg("x"), arg("weight"), arg("bias"), arg("eps") = kDefaultEps);
    // bias has no default here, unlike rmsnorm's residual, so layernorm always takes three arrays.
    m.def("layernorm", &py_layernorm, arg("x"), arg("weight"), arg("bias"), arg("eps") = kDefaultEps);
    m.def("layernorm_launch", &py_layernorm_launch, arg("x"), arg("weight"), arg("bias"), arg("out"), arg("rows"),
          arg("cols"), arg("eps"), arg("stream") = kDefaultStream);

    // 55 - 57
    m.def("softmax_cpu", &py_softmax_cpu, arg("x"));
    m.def("softmax", &py_softmax, arg("x"));
    m.def("softmax_launch", &py_softmax_launch, arg("in"), arg("out"), arg("rows"), arg("cols"),
          arg("stream") = kDefaultStream);

    // 58 - 60
    m.def("rope_cpu", &py_rope_cpu, arg("neox"), arg("q"), arg("k"), arg("theta") = kDefaultTheta,
          arg("pos_offset") = kDefaultPosOffset);
    // neox is the first parameter and has no default, so every call chooses the rotary style. q
    // and k are passed together.
    m.def("rope", &py_rope, arg("neox"), arg("q"), arg("k"), arg("theta") = kDefaultTheta,
          arg("pos_offset") = kDefaultPosOffset);
    // rope_launch takes a single in/out pair rather than q and k, plus seq and dim, and has no
    // defaults for theta or pos_offset.
    m.def("rope_launch", &py_rope_launch, arg("neox"), arg("in"), arg("out"), arg("seq"), arg("dim"), arg("theta"),
          arg("pos_offset"), arg("stream") = kDefaultStream);

    // 61 - 72
    m.def("argmax_cpu", &py_argmax_cpu, arg("x"));
    m.def("argmax", &py_argmax, arg("x"));
    // k has no default on topk or topk_cpu.
    m.def("topk_cpu", &py_topk_cpu, arg("x"), arg("k"));
    m.def("topk", &py_topk, arg("x"), arg("k"));
    m.def("topp_cpu", &py_topp_cpu, arg("probs"), arg("p"));
    m.def("topp", &py_topp, arg("probs"), arg("p"));
    // topk_launch takes separate vals and idxs addresses, both passed as ints alongside the input
    // x.
    m.def("topk_launch", &py_topk_launch, arg("x"), arg("vals"), arg("idxs"), arg("n"), arg("k"),
          arg("stream") = kDefaultStream);
    m.def("topp_select_launch", &py_topp_select_launch, arg("x"), arg("vals"), arg("idxs"), arg("n"), arg("p"),
          arg("count"), arg("stream") = kDefaultStream);
    m.def("argmax_launch", &py_argmax_launch, arg("x"), arg("out"), arg("n"), arg("stream") = kDefaultStream);
    // penalty is required on all three repetition_penalty forms. kDefaultPenalty is attached only
    // to the decode_step family.
    m.def("repetition_penalty_cpu", &py_repetition_penalty_cpu, arg("logits"), arg("token_ids"), arg("penalty"));
    m.def("repetition_penalty", &py_repetition_penalty, arg("logits"), arg("token_ids"), arg("penalty"));
    m.def("repetition_penalty_launch", &py_repetition_penalty_launch, arg("logits"), arg("token_ids"), arg("out"),
          arg("n"), arg("m"), arg("penalty"), arg("stream") = kDefaultStream);

    // 73 - 90
    m.def("sample_topp_cpu", &py_sample_topp_cpu, arg("logits"), arg("p"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    // The sampler rows are registered in a fixed order that interleaves families: sample_topp_cpu
    // first, then the top-k and min-p forms, then sample_topp and its launcher. Moving a row
    // changes the order in which names are added to the module.
    m.def("sample_topk_cpu", &py_sample_topk_cpu, arg("logits"), arg("k"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    m.def("sample_topk", &py_sample_topk, arg("logits"), arg("k"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    // sample_topk_launch takes x and n but no output address, and gives t, seed and stream
    // defaults.
    m.def("sample_topk_launch", &py_sample_topk_launch, arg("x"), arg("n"), arg("k"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed, arg("stream") = kDefaultStream);
    m.def("sample_minp_cpu", &py_sample_minp_cpu, arg("logits"), arg("min_p"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    m.def("sample_minp", &py_sample_minp, arg("logits"), arg("min_p"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    m.def("sample_minp_launch", &py_sample_minp_launch, arg("x"), arg("n"), arg("min_p"),
          arg("t") = kDefaultTemperature, arg("seed") = kDefaultSeed, arg("stream") = kDefaultStream);
    m.def("sample_topp", &py_sample_topp, arg("logits"), arg("p"), arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed);
    // Unlike the other single-row sampling launchers, t and seed have no defaults here, so only
    // stream may be omitted.
    m.def("sample_topp_launch", &py_sample_topp_launch, arg("logits"), arg("n"), arg("p"), arg("t"), arg("seed"),
          arg("stream") = kDefaultStream);
    // Batched forms take rows and n explicitly alongside logits. seeds follows t and carries no
    // default.
    m.def("sample_topp_batched_cpu", &py_sample_topp_batched_cpu, arg("logits"), arg("rows"), arg("n"), arg("p"),
          arg("t") = kDefaultTemperature, arg("seeds"));
    m.def("sample_topk_batched_cpu", &py_sample_topk_batched_cpu, arg("logits"), arg("rows"), arg("n"), arg("k"),
          arg("t") = kDefaultTemperature, arg("seeds"));
    m.def("sample_minp_batched_cpu", &py_sample_minp_batched_cpu, arg("logits"), arg("rows"), arg("n"),
          arg("min_p"), arg("t") = kDefaultTemperature, arg("seeds"));
    m.def("sample_topp_batched", &py_sample_topp_batched, arg("logits"), arg("rows"), arg("n"), arg("p"),
          arg("t") = kDefaultTemperature, arg("seeds"));
    m.def("sample_topk_batched", &py_sample_topk_batched, arg("logits"), arg("rows"), arg("n"), arg("k"),
          arg("t") = kDefaultTemperature, arg("seeds"));
    m.def("sample_minp_batched", &py_sample_minp_batched, arg("logits"), arg("rows"), arg("n"), arg("min_p"),
          arg("t") = kDefaultTemperature, arg("seeds"));
    // Batched launch forms put stream after seeds, which keeps stream as the last parameter.
    m.def("sample_topp_batched_launch", &py_sample_topp_batched_launch, arg("logits"), arg("rows"), arg("n"),
          arg("p"), arg("t") = kDefaultTemperature, arg("seeds"), arg("stream") = kDefaultStream);
    m.def("sample_topk_batched_launch", &py_sample_topk_batched_launch, arg("logits"), arg("rows"), arg("n"),
          arg("k"), arg("t") = kDefaultTemperature, arg("seeds"), arg("stream") = kDefaultStream);
    m.def("sample_minp_batched_launch", &py_sample_minp_batched_launch, arg("logits"), arg("rows"), arg("n"),
          arg("min_p"), arg("t") = kDefaultTemperature, arg("seeds"), arg("stream") = kDefaultStream);

    // 91 - 93
    m.def("decode_step_batched_cpu", &py_decode_step_batched_cpu, arg("logits"), arg("rows"), arg("n"), arg("ids"),
          arg("offs"), arg("penalty") = kDefaultPenalty, arg("p") = kDefaultTopP, arg("t") = kDefaultTemperature,
          arg("seeds"));
    // Staged batched decode step. penalty, p and t fall back to 1.0, 0.9 and 1.0, while ids, offs
    // and seeds must be supplied.
    m.def("decode_step_batched", &py_decode_step_batched, arg("logits"), arg("rows"), arg("n"), arg("ids"),
          arg("offs"), arg("penalty") = kDefaultPenalty, arg("p") = kDefaultTopP, arg("t") = kDefaultTemperature,
          arg("seeds"));
    m.def("decode_step_batched_launch", &py_decode_step_batched_launch, arg("logits"), arg("rows"), arg("n"),
          arg("ids"), arg("offs"), arg("penalty") = kDefaultPenalty, arg("p") = kDefaultTopP,
          arg("t") = kDefaultTemperature, arg("seeds"), arg("stream") = kDefaultStream);

    // 94 - 98
    m.def("quantize_int8_cpu", &py_quantize_int8_cpu, arg("x"));
    // dequantize_int8_cpu takes the quantized q together with its scale.
    m.def("dequantize_int8_cpu", &py_dequantize_int8_cpu, arg("q"), arg("scale"));
    m.def("quantize_launch", &py_quantize_launch, arg("x"), arg("q"), arg("scale"), arg("n"),
          arg("stream") = kDefaultStream);
    m.def("dequantize_launch", &py_dequantize_launch, arg("q"), arg("x"), arg("scale"), arg("n"),
          arg("stream") = kDefaultStream);
    // qadd_launch takes two quantized inputs with their scales sa and sb, and an output qy with
    // its own out_scale.
    m.def("qadd_launch", &py_qadd_launch, arg("qa"), arg("qb"), arg("sa"), arg("sb"), arg("qy"), arg("out_scale"),
          arg("n"), arg("stream") = kDefaultStream);

    // 99 - 104
    m.def("qgemm_cpu", &py_qgemm_cpu, arg("a"), arg("b"), arg("m"), arg("n"), arg("k"), arg("sa"), arg("sb"));
    // In the per-tensor forms, sa and sb come after the m, n and k sizes.
    m.def("qgemm", &py_qgemm, arg("a"), arg("b"), arg("m"), arg("n"), arg("k"), arg("sa"), arg("sb"));
    m.def("qgemm_launch", &py_qgemm_launch, arg("a"), arg("b"), arg("y"), arg("m"), arg("n"), arg("k"), arg("sa"),
          arg("sb"), arg("stream") = kDefaultStream);
    // In the perchannel forms, sb moves to third place, right after b and before the sizes, while
    // sa stays after k. Callers passing these by position must follow this order.
    m.def("qgemm_perchannel_cpu", &py_qgemm_perchannel_cpu, arg("a"), arg("b"), arg("sb"), arg("m"), arg("n"),
          arg("k"), arg("sa"));
    m.def("qgemm_perchannel", &py_qgemm_perchannel, arg("a"), arg("b"), arg("sb"), arg("m"), arg("n"), arg("k"),
          arg("sa"));
    m.def("qgemm_perchannel_launch", &py_qgemm_perchannel_launch, arg("a"), arg("b"), arg("sb"), arg("y"), arg("m"),
          arg("n"), arg("k"), arg("sa"), arg("stream") = kDefaultStream);

    // 105 - 106
    m.def("decode_step", &py_decode_step, arg("logits"), arg("sampled_ids"), arg("penalty") = kDefaultPenalty,
          arg("p") = kDefaultTopP, arg("t") = kDefaultTemperature, arg("seed") = kDefaultSeed);
    // decode_step_launch takes the sizes n and m after the x and ids addresses. It gives penalty,
    // p, t, seed and stream defaults.
    m.def("decode_step_launch", &py_decode_step_launch, arg("x"), arg("ids"), arg("n"), arg("m"),
          arg("penalty") = kDefaultPenalty, arg("p") = kDefaultTopP, arg("t") = kDefaultTemperature,
          arg("seed") = kDefaultSeed, arg("stream") = kDefaultStream);

    // 107 - 111
    m.def("attention_decode_cpu", &py_attention_decode_cpu, arg("q"), arg("k"), arg("v"), arg("lens"), arg("batch"),
          arg("hq"), arg("hkv"), arg("t_seq"), arg("dim"));
    // hq and hkv are passed separately, together with t_seq and dim; lens is the fourth input.
    m.def("attention_decode", &py_attention_decode, arg("q"), arg("k"), arg("v"), arg("lens"), arg("batch"),
          arg("hq"), arg("hkv"), arg("t_seq"), arg("dim"));
    // The launch forms add an out address after lens and before the sizes.
    m.def("attention_decode_launch", &py_attention_decode_launch, arg("q"), arg("k"), arg("v"), arg("lens"),
          arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("t_seq"), arg("dim"), arg("stream") = kDefaultStream);
    m.def("attention_decode_launch_bf16", &py_attention_decode_launch_bf16, arg("q"), arg("k"), arg("v"),
          arg("lens"), arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("t_seq"), arg("dim"),
          arg("stream") = kDefaultStream);
    m.def("attention_decode_launch_fp16", &py_attention_decode_launch_fp16, arg("q"), arg("k"), arg("v"),
          arg("lens"), arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("t_seq"), arg("dim"),
          arg("stream") = kDefaultStream);

    // 112 - 116
    m.def("attention_decode_paged_cpu", &py_attention_decode_paged_cpu, arg("q"), arg("k_pool"), arg("v_pool"),
          arg("table"), arg("lens"), arg("batch"), arg("hq"), arg("hkv"), arg("page"), arg("tbl_width"),
          arg("num_blocks"), arg("dim"));
    // The cpu and staged paged forms take num_blocks; the three paged launch forms below do not.
    m.def("attention_decode_paged", &py_attention_decode_paged, arg("q"), arg("k_pool"), arg("v_pool"), arg("table"),
          arg("lens"), arg("batch"), arg("hq"), arg("hkv"), arg("page"), arg("tbl_width"), arg("num_blocks"),
          arg("dim"));
    m.def("attention_decode_paged_launch", &py_attention_decode_paged_launch, arg("q"), arg("k_pool"),
          arg("v_pool"), arg("table"), arg("lens"), arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("page"),
          arg("tbl_width"), arg("dim"), arg("stream") = kDefaultStream);
    m.def("attention_decode_paged_launch_bf16", &py_attention_decode_paged_launch_bf16, arg("q"), arg("k_pool"),
          arg("v_pool"), arg("table"), arg("lens"), arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("page"),
          arg("tbl_width"), arg("dim"), arg("stream") = kDefaultStream);
    m.def("attention_decode_paged_launch_fp16", &py_attention_decode_paged_launch_fp16, arg("q"), arg("k_pool"),
          arg("v_pool"), arg("table"), arg("lens"), arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("page"),
          arg("tbl_width"), arg("dim"), arg("stream") = kDefaultStream);

    // 117 - 126
    m.def("kv_append_paged_cpu", &py_kv_append_paged_cpu, arg("k_new"), arg("v_new"), arg("table"), arg("lens"),
          arg("k_pool"), arg("v_pool"), arg("batch"), arg("hkv"), arg("dim"), arg("page"), arg("tbl_width"),
          arg("num_blocks"));
    // Staged paged append. Its body uses num_blocks to check the pool size and the block table
    // entries before launching.
    m.def("kv_append_paged", &py_kv_append_paged, arg("k_new"), arg("v_new"), arg("table"), arg("lens"),
          arg("k_pool"), arg("v_pool"), arg("batch"), arg("hkv"), arg("dim"), arg("page"), arg("tbl_width"),
          arg("num_blocks"));
    // The paged launch forms drop num_blocks, and their bodies check neither block ids nor sizes.
    m.def("kv_append_paged_launch", &py_kv_append_paged_launch, arg("k_new"), arg("v_new"), arg("table"),
          arg("lens"), arg("k_pool"), arg("v_pool"), arg("batch"), arg("hkv"), arg("dim"), arg("page"),
          arg("tbl_width"), arg("stream") = kDefaultStream);
    m.def("kv_append_paged_launch_bf16", &py_kv_append_paged_launch_bf16, arg("k_new"), arg("v_new"), arg("table"),
          arg("lens"), arg("k_pool"), arg("v_pool"), arg("batch"), arg("hkv"), arg("dim"), arg("page"),
          arg("tbl_width"), arg("stream") = kDefaultStream);
    m.def("kv_append_paged_launch_fp16", &py_kv_append_paged_launch_fp16, arg("k_new"), arg("v_new"), arg("table"),
          arg("lens"), arg("k_pool"), arg("v_pool"), arg("batch"), arg("hkv"), arg("dim"), arg("page"),
          arg("tbl_width"), arg("stream") = kDefaultStream);
    // The contiguous append takes t_rows as the cache row count in place of a block table and page
    // size.
    m.def("kv_append_cpu", &py_kv_append_cpu, arg("k_new"), arg("v_new"), arg("lens"), arg("k_cache"),
          arg("v_cache"), arg("batch"), arg("hkv"), arg("dim"), arg("t_rows"));
    m.def("kv_append", &py_kv_append, arg("k_new"), arg("v_new"), arg("lens"), arg("k_cache"), arg("v_cache"),
          arg("batch"), arg("hkv"), arg("dim"), arg("t_rows"));
    m.def("kv_append_launch", &py_kv_append_launch, arg("k_new"), arg("v_new"), arg("lens"), arg("k_cache"),
          arg("v_cache"), arg("batch"), arg("hkv"), arg("dim"), arg("t_rows"), arg("stream") = kDefaultStream);
    m.def("kv_append_launch_bf16", &py_kv_append_launch_bf16, arg("k_new"), arg("v_new"), arg("lens"),
          arg("k_cache"), arg("v_cache"), arg("batch"), arg("hkv"), arg("dim"), arg("t_rows"),
          arg("stream") = kDefaultStream);
    m.def("kv_append_launch_fp16", &py_kv_append_launch_fp16, arg("k_new"), arg("v_new"), arg("lens"),
          arg("k_cache"), arg("v_cache"), arg("batch"), arg("hkv"), arg("dim"), arg("t_rows"),
          arg("stream") = kDefaultStream);

    // 127 - 131
    m.def("attention_prefill_cpu", &py_attention_prefill_cpu, arg("q"), arg("k"), arg("v"), arg("batch"), arg("hq"),
          arg("hkv"), arg("seq"), arg("dim"), arg("causal"));
    // causal has no default on any prefill form, so every call states it.
    m.def("attention_prefill", &py_attention_prefill, arg("q"), arg("k"), arg("v"), arg("batch"), arg("hq"),
          arg("hkv"), arg("seq"), arg("dim"), arg("causal"));
    m.def("attention_prefill_launch", &py_attention_prefill_launch, arg("q"), arg("k"), arg("v"), arg("out"),
          arg("batch"), arg("hq"), arg("hkv"), arg("seq"), arg("dim"), arg("causal"), arg("stream") = kDefaultStream);
    m.def("attention_prefill_launch_bf16", &py_attention_prefill_launch_bf16, arg("q"), arg("k"), arg("v"),
          arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("seq"), arg("dim"), arg("causal"),
          arg("stream") = kDefaultStream);
    m.def("attention_prefill_launch_fp16", &py_attention_prefill_launch_fp16, arg("q"), arg("k"), arg("v"),
          arg("out"), arg("batch"), arg("hq"), arg("hkv"), arg("seq"), arg("dim"), arg("causal"),
          arg("stream") = kDefaultStream);
}

}  // namespace kalporin
