#include "command/command_table.h"

#include <array>
#include <unordered_map>

namespace quintavo::command {
namespace {

constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"update_current_provider", "providerId", RunMode::OnTheSpot, true, Owner::Shell},
    {"initialize_platform", "", RunMode::OnTheSpot, true, Owner::Shell},
    {"subscribe_symbol", "symbol", RunMode::OnTheSpot, false, Owner::Shell},
    {"unsubscribe_symbol", "symbol", RunMode::OnTheSpot, false, Owner::Shell},
    {"set_panel_sizes", "leftWidth,rightWidth,bottomHeight", RunMode::OnTheSpot, false, Owner::Shell},
    {"get_panel_sizes", "", RunMode::OnTheSpot, false, Owner::Shell},
    {"fs_get_absolute_path", "relativePath", RunMode::OnTheSpot, false, Owner::Shell},
    {"initialize_rust_websocket", "", RunMode::OnTheSpot, true, Owner::Shell},
    {"rust_get_price_color", "symbol,currentPrice,priceType", RunMode::OnTheSpot, false, Owner::Shell},
    {"load_symbol_cache", "", RunMode::Task, false, Owner::Storage},
    {"save_symbol_cache", "cache", RunMode::Task, false, Owner::Storage},
    {"get_global_connection_status", "", RunMode::Task, true, Owner::Connections},
    {"rust_tcp_switch_provider", "providerId,tcpAddress,credentials", RunMode::Task, true, Owner::Connections},
    {"rust_tcp_stop", "", RunMode::Task, true, Owner::Connections},
    {"get_tcp_ping_time", "", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_switch_provider", "providerId,websocketUrl,accessToken,credentials,tradingWebsocketUrl,apiBase", RunMode::Task, true, Owner::Connections},
    {"switch_provider", "providerId,websocketUrl", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_stop", "", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_disconnect", "", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_send_message", "message", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_subscribe", "subscriptionMessage", RunMode::Task, true, Owner::Connections},
    {"rust_websocket_bulk_subscribe", "symbols", RunMode::Task, true, Owner::Connections},
    {"get_current_provider", "", RunMode::OnTheSpot, true, Owner::Connections},
    {"initialize_rust_webrequest", "", RunMode::OnTheSpot, true, Owner::Connections},
    {"rust_webrequest_make_request", "url,method,headers,body", RunMode::Task, true, Owner::Connections},
    {"rust_webrequest_exchange_info", "", RunMode::Task, true, Owner::Connections},
    {"rust_webrequest_bulk_symbol_info", "symbols", RunMode::Task, true, Owner::Connections},
    {"rust_webrequest_historical_data", "symbol,interval,startTime,endTime,limit", RunMode::Task, true, Owner::Connections},
    {"rust_webrequest_process_pending", "", RunMode::Task, true, Owner::Connections},
    {"order", "params", RunMode::Task, true, Owner::TradeManager},
    {"dukascopy_fetch_historical", "symbol,interval,startTime,endTime,limit", RunMode::Task, false, Owner::ChartData},
    {"rust_chart_data_lazy_loader_create", "instanceId,config", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_initialize", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_check_data_needs", "instanceId,visibleStartTime,visibleEndTime", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_request_more_data", "instanceId,request", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_get_candles", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_update_symbol_interval", "instanceId,symbol,interval", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_cleanup", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_is_loading", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_get_total_candles_loaded", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_get_oldest_timestamp", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_get_newest_timestamp", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_is_for_symbol_interval", "instanceId,symbol,interval", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_has_queued_requests", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_has_pending_backward_request", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_needs_initial_data_load", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_on_connection_status_change", "instanceId,connected", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_on_data_received", "instanceId,symbol,interval,candles", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_add_callback", "instanceId,callbackId,callbackType", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_remove_callback", "instanceId,callbackId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_set_app_handle", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_setup_network_listeners", "instanceId", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_on_network_data_received", "instanceId,eventData", RunMode::Task, true, Owner::ChartData},
    {"rust_chart_data_lazy_loader_on_fetch_complete", "instanceId,success,symbol,interval,candles", RunMode::Task, true, Owner::ChartData},
    {"rust_sync_chart_data_to_executor", "instanceId,symbol,timeframe", RunMode::Task, true, Owner::ChartData},
    {"dsl_compile_and_save_rust_code", "source,filePath", RunMode::Task, true, Owner::Strategies},
    {"extract_indicator_metadata", "tbcPath", RunMode::Task, true, Owner::Strategies},
    {"execute_indicator_with_params", "tbcPath,userParameters,userDisplaySettings,symbol,timeframe,ohlcvData", RunMode::Task, true, Owner::Strategies},
    {"batch_execute_indicators", "requests,symbol,timeframe,ohlcvData", RunMode::Task, true, Owner::Strategies},
    {"run_backtest", "config,strategyCode", RunMode::Task, false, Owner::Strategies},
    {"backtest_load_historical_up_to", "symbol,timeframe,endDate,limit", RunMode::Task, false, Owner::Strategies},
    {"backtest_load_simulation_range", "symbol,timeframe,startDate,endDate", RunMode::Task, false, Owner::Strategies},
    {"create_directory", "path", RunMode::OnTheSpot, false, Owner::Workspace},
    {"file_exists", "path", RunMode::OnTheSpot, false, Owner::Workspace},
    {"read_file", "path", RunMode::OnTheSpot, false, Owner::Workspace},
    {"append_to_file", "path,content", RunMode::OnTheSpot, false, Owner::Workspace},
    {"prepend_to_file", "path,content", RunMode::OnTheSpot, false, Owner::Workspace},
    {"delete_file", "path", RunMode::OnTheSpot, false, Owner::Workspace},
    {"fs_get_workspace_root", "", RunMode::OnTheSpot, false, Owner::Workspace},
    {"fs_initialize_workspace", "", RunMode::Task, false, Owner::Workspace},
    {"fs_scan_workspace", "", RunMode::Task, false, Owner::Workspace},
    {"fs_create_file", "relativePath,content", RunMode::Task, false, Owner::Workspace},
    {"fs_read_file", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"fs_update_file", "relativePath,content", RunMode::Task, false, Owner::Workspace},
    {"fs_delete_item", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"fs_delete_item_to_recycle_bin", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"fs_rename_item", "relativePath,newName", RunMode::Task, false, Owner::Workspace},
    {"fs_create_folder", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"fs_open_in_explorer", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"fs_start_watching", "", RunMode::Task, false, Owner::Workspace},
    {"fs_stop_watching", "", RunMode::Task, false, Owner::Workspace},
    {"ide_open_file", "relativePath", RunMode::Task, false, Owner::Workspace},
    {"ide_update_content", "path,content", RunMode::Task, false, Owner::Workspace},
    {"ide_set_active_file", "path", RunMode::Task, false, Owner::Workspace},
    {"ide_close_file", "path", RunMode::Task, false, Owner::Workspace},
    {"ide_save_file", "path", RunMode::Task, false, Owner::Workspace},
    {"ide_save_all", "", RunMode::Task, false, Owner::Workspace},
    {"ide_is_file_dirty", "path", RunMode::Task, false, Owner::Workspace},
    {"ide_get_file_content", "path", RunMode::Task, false, Owner::Workspace},
    {"ide_get_active_file", "", RunMode::Task, false, Owner::Workspace},
    {"ide_get_dirty_files", "", RunMode::Task, false, Owner::Workspace},
    {"ide_get_open_files", "", RunMode::Task, false, Owner::Workspace},
    {"ide_switch_to_previous_tab", "", RunMode::Task, false, Owner::Workspace},
    {"ide_switch_to_next_tab", "", RunMode::Task, false, Owner::Workspace},
    {"ide_get_stats", "", RunMode::Task, false, Owner::Workspace},
    {"ide_bulk_operations", "operations", RunMode::Task, false, Owner::Workspace},
    {"ai_initialize", "", RunMode::Task, false, Owner::Assistant},
    {"ai_is_ready", "", RunMode::Task, false, Owner::Assistant},
    {"ai_chat", "message,context", RunMode::Task, false, Owner::Assistant},
    {"ai_update_context", "context", RunMode::Task, false, Owner::Assistant},
    {"ai_get_history", "", RunMode::Task, false, Owner::Assistant},
    {"ai_get_metrics", "", RunMode::Task, false, Owner::Assistant},
    {"ai_get_chart_data", "symbol,timeframe", RunMode::OnTheSpot, true, Owner::Assistant},
    {"ai_create_file", "path,content", RunMode::Task, false, Owner::Assistant},
    {"ai_read_file", "path", RunMode::Task, false, Owner::Assistant},
    {"ai_edit_file", "path,content", RunMode::Task, false, Owner::Assistant},
    {"ai_delete_file", "path", RunMode::Task, false, Owner::Assistant},
    {"ai_run_backtest", "strategyPath,parameters", RunMode::Task, false, Owner::Assistant},
    {"check_update_available_custom", "", RunMode::Task, false, Owner::Updater},
    {"check_pending_update", "", RunMode::Task, false, Owner::Updater},
    {"get_pending_update_version", "", RunMode::Task, false, Owner::Updater},
    {"download_update_exe", "", RunMode::Task, false, Owner::Updater},
    {"apply_pending_update", "", RunMode::Task, false, Owner::Updater},
    {"restart_with_update", "", RunMode::Task, false, Owner::Updater},
    {"startup_update_check", "", RunMode::Task, false, Owner::Updater},
    {"cleanup_update_files", "", RunMode::Task, false, Owner::Updater},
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

}  // namespace quintavo::command
