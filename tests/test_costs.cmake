# The suites' longest tests and their seconds on eight cores, read by CTest
# once the tests of a folder are listed (cmake/quintavo.cmake). Without a cost
# history (a fresh build folder, as in CI) CTest starts tests in their listed
# order, and a long one listed late ran on alone after all the others ended.
# With these it starts them first. A name a build lacks is ignored.
set(quintavo_test_costs
  ChartSession.RandomStepsKeepEveryChartEqualToTheExchange 103
  MarketSession.ThePagesLastRecordsAndBalancesEqualTheExchangeModel 53
  FromSourceRun.FuzzCorpusBuildsToModules 43
  GeneratedPrograms.ModulesAnswerWhatTheCheckedProgramMeans 34
  KeptInstance.AnswersWhatAFreshInstanceAnswers 33
  SuiteIndicators.BuildToModulesThatExportMemoryAndCalculateAndImportNothing 33
  HistoryOwner.AKillWhileTheJournalIsJournaledAgainLeavesNoOlderValue 29
  SuiteReferenceTest.SingleSeriesIndicatorsMatchTtr 26
  CompileCommandTest.LongChainsCompile 26
  CompileCommandTest.PathsOutsideTheWorkspaceAreRefused 25
  HistorySession.EveryRowIsStoredOnceAndTheLatestWinsThroughLocksAndRestarts 25
  GeneratedPrograms.ArraysBuiltWhereTheyAreReturnedAnswerAsCopiedOnes 24
  RustGeneratorRun.CorpusComputesWhatTheSourceSays 23
  CompileCommandTest.CompilesRunOneAtATimeAndExecutionsWaitForThem 20
  CompileCommandTest.FailedDetectionIsTriedAgainAtTheNextCompile 18
  StartupUpdate.FilesPlantedWhereAnotherAccountCanWriteAreNeverTaken 16
  OrderlyExitWithALockedShard.EndsInTimeAndTheNextStartStoresEveryRowOnce 16
  ReplyFilesSession.EveryNamedBlockLandsUnderItsOwnName 16
  OrderlyExitWithChartSaves.EveryCandleSaveUnderWayIsInTheCacheFile 14
  CompileCommandTest.FolderErrors 14
  HistoryOwner.ARestartDuringAnExitHeldUpByALockedShardKeepsTheNewerValues 14
  SuiteReferenceTest.ParametersFromThePageReachTheModule 12
  SuiteReferenceTest.MacdMatchesTtrInThreeNamedSeries 12
  SuiteReferenceTest.BollingerBandsMatchTtr 12
  CompileCommandTest.CompilesIntoATbcFileBesideTheSource 11
  TornCandleFileTest.KilledSaveLeavesAWholeFile 11
  Startup.ATerminationAsSoonAsTheSocketExistsIsAnOrderlyExit 11
  OrderSession.EveryOrdersFateReachesThePageAndTheListsEqualTheBrokers 11
  StartupUpdate.AKillAtEachStepOfTheSwapLeavesARunnableProgramAndTheNextStartRecovers 10
  CompileCommandTest.ValuesStoredIntoIntsAreIntsOrStopTheCall 9
  HistoryWhileRunning.RowsAFileSizeLimitRefusesAreKeptAndStoredByTheNextStart 8
  RustGeneratorRun.CountedLoopsComputeTheSameWithIndicesCheckedOnce 8
)
while(quintavo_test_costs)
  list(POP_FRONT quintavo_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
