#include "app/command_table.h"

#include <array>
#include <unordered_map>

namespace quintavo::app {
namespace {

constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"update_current_provider", "providerId", RunMode::OnTheSpot, true, 1},
    {"initialize_platform", "", RunMode::OnTheSpot, true, 1},
    {"subscribe_symbol", "symbol", RunMode::OnTheSpot, false, 1},
    {"unsubscribe_symbol", "symbol", RunMode::OnTheSpot, false, 1},
    {"set_panel_sizes", "leftWidth,rightWidth,bottomHeight", RunMode::OnTheSpot, false, 1},
    {"get_panel_sizes", "", RunMode::OnTheSpot, false, 1},
    {"fs_get_absolute_path", "relativePath", RunMode::OnTheSpot, false, 1},
    {"initialize_rust_websocket", "", RunMode::OnTheSpot, true, 1},
    {"rust_get_price_color", "symbol,currentPrice,priceType", RunMode::OnTheSpot, false, 1},
    {"load_symbol_cache", "", RunMode::Task, false, 2},
    {"save_symbol_cache", "cache", RunMode::Task, false, 2},
    {"get_global_connection_status", "", RunMode::Task, true, 3},
    {"rust_tcp_switch_provider", "providerId,tcpAddress,credentials", RunMode::Task, true, 3},
    {"rust_tcp_stop", "", RunMode::Task, true, 3},
    {"get_tcp_ping_time", "", RunMode::Task, true, 3},
    {"rust_websocket_switch_provider", "providerId,websocketUrl,accessToken,credentials,tradingWebsocketUrl,apiBase", RunMode::Task, true, 3},
    {"switch_provider", "providerId,websocketUrl", RunMode::Task, true, 3},
    {"rust_websocket_stop", "", RunMode::Task, true, 3},
    {"rust_websocket_disconnect", "", RunMode::Task, true, 3},
    {"rust_websocket_send_message", "message", RunMode::Task, true, 3},
    {"rust_websocket_subscribe", "subscriptionMessage", RunMode::Task, true, 3},
    {"rust_websocket_bulk_subscribe", "symbols", RunMode::Task, true, 3},
    {"get_current_provider", "", RunMode::OnTheSpot, true, 3},
    {"initialize_rust_webrequest", "", RunMode::OnTheSpot, true, 3},
    {"rust_webrequest_make_request", "url,method,headers,body", RunMode::Task, true, 3},
    {"rust_webrequest_exchange_info", "", RunMode::Task, true, 3},
    {"rust_webrequest_bulk_symbol_info", "symbols", RunMode::Task, true, 3},
    {"rust_webrequest_historical_data", "symbol,interval,startTime,endTime,limit", RunMode::Task, true, 3},
    {"rust_webrequest_process_pending", "", RunMode::Task, true, 3},
    {"order", "params", RunMode::Task, true, 5},
    {"dukascopy_fetch_historical", "symbol,interval,startTime,endTime,limit", RunMode::Task, false, 6},
    {"rust_chart_data_lazy_loader_create", "instanceId,config", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_initialize", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_check_data_needs", "instanceId,visibleStartTime,visibleEndTime", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_request_more_data", "instanceId,request", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_get_candles", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_update_symbol_interval", "instanceId,symbol,interval", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_cleanup", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_is_loading", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_get_total_candles_loaded", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_get_oldest_timestamp", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_get_newest_timestamp", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_is_for_symbol_interval", "instanceId,symbol,interval", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_has_queued_requests", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_has_pending_backward_request", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_needs_initial_data_load", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_on_connection_status_change", "instanceId,connected", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_on_data_received", "instanceId,symbol,interval,candles", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_add_callback", "instanceId,callbackId,callbackType", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_remove_callback", "instanceId,callbackId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_set_app_handle", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_setup_network_listeners", "instanceId", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_on_network_data_received", "instanceId,eventData", RunMode::Task, true, 6},
    {"rust_chart_data_lazy_loader_on_fetch_complete", "instanceId,success,symbol,interval,candles", RunMode::Task, true, 6},
    {"rust_sync_chart_data_to_executor", "instanceId,symbol,timeframe", RunMode::Task, true, 6},
    {"dsl_compile_and_save_rust_code", "source,filePath", RunMode::Task, true, 8},
    {"extract_indicator_metadata", "tbcPath", RunMode::Task, true, 8},
    {"execute_indicator_with_params", "tbcPath,userParameters,userDisplaySettings,symbol,timeframe,ohlcvData", RunMode::Task, true, 8},
    {"batch_execute_indicators", "requests,symbol,timeframe,ohlcvData", RunMode::Task, true, 8},
    {"run_backtest", "config,strategyCode", RunMode::Task, false, 8},
    {"backtest_load_historical_up_to", "symbol,timeframe,endDate,limit", RunMode::Task, false, 8},
    {"backtest_load_simulation_range", "symbol,timeframe,startDate,endDate", RunMode::Task, false, 8},
    {"create_directory", "path", RunMode::OnTheSpot, false, 9},
    {"file_exists", "path", RunMode::OnTheSpot, false, 9},
    {"read_file", "path", RunMode::OnTheSpot, false, 9},
    {"append_to_file", "path,content", RunMode::OnTheSpot, false, 9},
    {"prepend_to_file", "path,content", RunMode::OnTheSpot, false, 9},
    {"delete_file", "path", RunMode::OnTheSpot, false, 9},
    {"fs_get_workspace_root", "", RunMode::OnTheSpot, false, 9},
    {"fs_initialize_workspace", "", RunMode::Task, false, 9},
    {"fs_scan_workspace", "", RunMode::Task, false, 9},
    {"fs_create_file", "relativePath,content", RunMode::Task, false, 9},
    {"fs_read_file", "relativePath", RunMode::Task, false, 9},
    {"fs_update_file", "relativePath,content", RunMode::Task, false, 9},
    {"fs_delete_item", "relativePath", RunMode::Task, false, 9},
    {"fs_delete_item_to_recycle_bin", "relativePath", RunMode::Task, false, 9},
    {"fs_rename_item", "relativePath,newName", RunMode::Task, false, 9},
    {"fs_create_folder", "relativePath", RunMode::Task, false, 9},
    {"fs_open_in_explorer", "relativePath", RunMode::Task, false, 9},
    {"fs_start_watching", "", RunMode::Task, false, 9},
    {"fs_stop_watching", "", RunMode::Task, false, 9},
    {"ide_open_file", "relativePath", RunMode::Task, false, 9},
    {"ide_update_content", "path,content", RunMode::Task, false, 9},
    {"ide_set_active_file", "path", RunMode::Task, false, 9},
    {"ide_close_file", "path", RunMode::Task, false, 9},
    {"ide_save_file", "path", RunMode::Task, false, 9},
    {"ide_save_all", "", RunMode::Task, false, 9},
    {"ide_is_file_dirty", "path", RunMode::Task, false, 9},
    {"ide_get_file_content", "path", RunMode::Task, false, 9},
    {"ide_get_active_file", "", RunMode::Task, false, 9},
    {"ide_get_dirty_files", "", RunMode::Task, false, 9},
    {"ide_get_open_files", "", RunMode::Task, false, 9},
    {"ide_switch_to_previous_tab", "", RunMode::Task, false, 9},
    {"ide_switch_to_next_tab", "", RunMode::Task, false, 9},
    {"ide_get_stats", "", RunMode::Task, false, 9},
    {"ide_bulk_operations", "operations", RunMode::Task, false, 9},
    {"ai_initialize", "", RunMode::Task, false, 10},
    {"ai_is_ready", "", RunMode::Task, false, 10},
    {"ai_chat", "message,context", RunMode::Task, false, 10},
    {"ai_update_context", "context", RunMode::Task, false, 10},
    {"ai_get_history", "", RunMode::Task, false, 10},
    {"ai_get_metrics", "", RunMode::Task, false, 10},
    {"ai_get_chart_data", "symbol,timeframe", RunMode::OnTheSpot, true, 10},
    {"ai_create_file", "path,content", RunMode::Task, false, 10},
    {"ai_read_file", "path", RunMode::Task, false, 10},
    {"ai_edit_file", "path,content", RunMode::Task, false, 10},
    {"ai_delete_file", "path", RunMode::Task, false, 10},
    {"ai_run_backtest", "strategyPath,parameters", RunMode::Task, false, 10},
    {"check_update_available_custom", "", RunMode::Task, false, 11},
    {"check_pending_update", "", RunMode::Task, false, 11},
    {"get_pending_update_version", "", RunMode::Task, false, 11},
    {"download_update_exe", "", RunMode::Task, false, 11},
    {"apply_pending_update", "", RunMode::Task, false, 11},
    {"restart_with_update", "", RunMode::Task, false, 11},
    {"startup_update_check", "", RunMode::Task, false, 11},
    {"cleanup_update_files", "", RunMode::Task, false, 11},
}};

}  // namespace

std::vector<std::string_view> CommandSpec::key_list() const {
    std::vector<std::string_view> out;
    std::string_view rest = keys;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        out.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& c : kCommands) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace quintavo::app
