/*
 * Holds the names and full texts of two starter strategies as compile-time constants, one in Pine
 * Script and one in MQL5, both built around a 14-period simple moving average of the close. The
 * views point into string literals, so they stay valid for the whole run and nobody owns or frees
 * them.
 */
#pragma once
// The two templates written into a new workspace's "templates" folder, byte
// for byte (LF line ends, a final line feed).

#include <string_view>

namespace quintavo::ide {

inline constexpr std::string_view kPineScriptTemplateName = "strategy_template.pine";
inline constexpr std::string_view kMql5TemplateName = "strategy_template.mq5";

// The text starts right after the opening parenthesis, so the version line comes first with no
// blank line above it. Only the closing parenthesis followed by tmpl and a quote ends the literal,
// so quotes and parentheses inside need no escaping.
inline constexpr std::string_view kPineScriptTemplate = R"tmpl(//@version=5
strategy("My Strategy", overlay=true)

// Input parameters
length = input.int(14, title="Length")

// Calculate indicator
ma = ta.sma(close, length)

// Strategy logic
if close > ma
    strategy.entry("Long", strategy.long)
if close < ma
    strategy.close("Long")

// Plot
plot(ma, color=color.blue, title="Moving Average")
)tmpl";

// Indentation and blank lines here are part of the written file, so reformatting this source
// changes the template.
inline constexpr std::string_view kMql5Template = R"tmpl(//+------------------------------------------------------------------+
//|                                                   MyStrategy.mq5 |
//|                                  Copyright 2024, Your Name Here |
//+------------------------------------------------------------------+
#property copyright "Copyright 2024, Your Name Here"
#property link      ""
#property version   "1.00"

// Input parameters
input int MA_Period = 14;

// Global variables
int ma_handle;

//+------------------------------------------------------------------+
//| Expert initialization function                                   |
//+------------------------------------------------------------------+
int OnInit()
{
   ma_handle = iMA(_Symbol, PERIOD_CURRENT, MA_Period, 0, MODE_SMA, PRICE_CLOSE);
   return(INIT_SUCCEEDED);
}

//+------------------------------------------------------------------+
//| Expert tick function                                             |
//+------------------------------------------------------------------+
void OnTick()
{
   double ma_value[];
   if(CopyBuffer(ma_handle, 0, 0, 1, ma_value) > 0)
   {
      if(Close[0] > ma_value[0])
      {
         // Buy logic here
      }
      else if(Close[0] < ma_value[0])
      {
         // Sell logic here
      }
   }
}
)tmpl";

}  // namespace quintavo::ide
