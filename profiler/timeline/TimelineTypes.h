#pragma once

#include <cstdint>
#include <string>

/// The "type" codes of timeline events.
enum TIMELINE_TYPE : int32_t
{
    TIMELINE_TYPE_CMCU_OTHER = 0,          // a CMCU record of any other kind
    TIMELINE_TYPE_HOST2VDSP = 4,
    TIMELINE_TYPE_VDSP2HOST = 5,
    TIMELINE_TYPE_VDSP_OPCODE_BEGIN = 6,
    TIMELINE_TYPE_VDSP_OPCODE_END = 7,
    TIMELINE_TYPE_VDSP2CMCU = 8,
    TIMELINE_TYPE_CMCU2VDSP = 9,
    TIMELINE_TYPE_PCIE_MSG = 17,
    TIMELINE_TYPE_PCIE_DMA_H2D = 18,
    TIMELINE_TYPE_PCIE_DMA_D2H = 19,
    TIMELINE_TYPE_PCIE_BW_H2D = 20,
    TIMELINE_TYPE_PCIE_BW_D2H = 21,
    TIMELINE_TYPE_PCIE_APP = 22,
    TIMELINE_TYPE_MODEL_PING_BEGIN = 112,
    TIMELINE_TYPE_MODEL_PING_END = 113,
    TIMELINE_TYPE_LAYER_PING_BEGIN = 114,
    TIMELINE_TYPE_LAYER_PING_END = 115,
    TIMELINE_TYPE_DUTY_PING_117 = 117,
    TIMELINE_TYPE_DUTY_PING_118 = 118,
    TIMELINE_TYPE_MODEL_PONG_BEGIN = 240,
    TIMELINE_TYPE_MODEL_PONG_END = 241,
    TIMELINE_TYPE_LAYER_PONG_BEGIN = 242,
    TIMELINE_TYPE_LAYER_PONG_END = 243,
    TIMELINE_TYPE_DUTY_PONG_245 = 245,
    TIMELINE_TYPE_DUTY_PONG_246 = 246,
};

/// The "cat" of every event.
inline constexpr const char* TIMELINE_CAT = "__checkpointtimelinedata";

// The keys every event carries (most events; see each collector for its full set and order).
inline constexpr const char* TIMELINE_KEY_NAME = "name";
inline constexpr const char* TIMELINE_KEY_CAT = "cat";
inline constexpr const char* TIMELINE_KEY_BEGIN_TS = "begin_ts";
inline constexpr const char* TIMELINE_KEY_END_TS = "end_ts";
inline constexpr const char* TIMELINE_KEY_DIE_INDEX = "die_index";
inline constexpr const char* TIMELINE_KEY_TYPE = "type";
inline constexpr const char* TIMELINE_KEY_DETAIL = "detail";
inline constexpr const char* TIMELINE_KEY_SN = "sn";
inline constexpr const char* TIMELINE_KEY_PID = "pid";
inline constexpr const char* TIMELINE_KEY_CORE_ID = "core_id";

/// The report's name of a type code: "host->vdsp", "opcode", "pcie_dma_h2d", "model-ping", ...;
/// "unknown" for codes without one.
std::string TimelineTypeName(int32_t nType);

/// The decoded records the report is built from. Fields a type does not carry stay 0.
struct T_TIMELINE_COMMON
{
    uint64_t begin_ts = 0;
    uint64_t end_ts = 0;
    int32_t type = 0;
    int32_t sn = 0;
};

struct T_TIMELINE_CMCU_EVENT : T_TIMELINE_COMMON
{
    int32_t pid = 0;
    int32_t die_index = 0;
    uint32_t dev = 0;   // die_index >> 16
    uint32_t die = 0;   // (die_index >> 8) & 0xFF
    int32_t core_id = 0;
    uint32_t model_name = 0;
    uint32_t model_id[4] = {};
    // model events (112, 113, 240, 241)
    uint32_t layer_count = 0;
    uint16_t batch_size = 0;
    uint16_t req_int_src = 0;
    uint16_t vdsp_total_msg_index = 0;
    // layer events (114, 115, 242, 243)
    int32_t real_layer_id = 0;
    uint8_t opcodes[32] = {};
};

struct T_TIMELINE_VDSP_EVENT : T_TIMELINE_COMMON
{
    int32_t pid = 0;
    int32_t die_index = 0;
    uint32_t dev = 0;
    uint32_t die = 0;
    int32_t core_id = 0;
    uint32_t word1 = 0;   // data_id
    uint32_t word2 = 0;   // stream_id
    uint32_t word3 = 0;   // 4: msg_ringbuf_index, else context_id
    uint32_t word4 = 0;   // 5, 8, 9: msg_ringbuf_index; 6, 7: op_id
    uint32_t loop_count = 0;        // 6, 7
    uint16_t loop_index = 0;        // 8, 9
    uint16_t total_msg_index = 0;   // 8, 9
};

struct T_TIMELINE_PCIE_DMA_EVENT : T_TIMELINE_COMMON
{
    int32_t die_index = 0;
    uint32_t dev = 0;
    uint32_t die = 0;
    int32_t pid = 0;
    uint64_t time1_of_driver_recv_dma_req = 0;
    uint64_t time2_of_host_trigger_dma = 0;
    uint64_t time3_of_dma_run = 0;
    uint64_t time4_of_dma_finish = 0;
    uint64_t time5_of_driver_notify_host_dma_done = 0;
    uint64_t dma_axi_addr = 0;
    int32_t dma_data_size = 0;
};

struct T_TIMELINE_PCIE_MSG_EVENT : T_TIMELINE_COMMON
{
    int32_t die_index = 0;
    uint32_t dev = 0;
    uint32_t die = 0;
    int32_t pid = 0;
    uint64_t time1_of_host_send_msg = 0;
    uint64_t time2_of_fw_recv_msg = 0;
};
