// The installer's page: shows the screen and the dialogs native code asks for through messageFromNative and
// answers through JSObject.messageFromHtml. Texts come from the dictionary of "initialize"; texts, parameters,
// paths and URLs enter the page as text, never as markup. The page never navigates: links leave through
// "openurl", and only for http and https.
(function () {
  'use strict';

  // Waits of the page; tests shorten them.
  var timings = {
    contentReadyTimeoutMs: 10000
  };
  window.pageTimings = timings;

  // The messages the content frame may have passed on to native code, and the one that says it is ready.
  var RELAYED_MESSAGES = [
    'openUrlInBrowser', 'searchPelisInBrowser', 'learnMoreClicked', 'carouselCardDisplayed',
    'carouselDotClicked', 'carouselLoadComplete', 'sendSMS', 'openurl'
  ];
  var CONTENT_READY = 'contentReady';

  // Survey answers travel as these ids only: native code splits the answers at commas, colons and quotes.
  var SURVEY_OPTIONS = {
    purpose: ['personal', 'work', 'school'],
    job: ['graphic_design', 'photography', 'video', 'illustration', 'marketing', 'web_development',
      'student', 'other'],
    skill: ['beginner', 'intermediate', 'experienced']
  };
  var SURVEY_SKILL_ONLY = '1';

  var ENVIRONMENTS = ['PRODUCTION', 'STAGE', 'QE', 'LOCAL'];
  var GENERIC_ALERT_TEXT = 'InitErrorGeneric';
  var DEFAULT_ALERT_TITLE = 'ErrorTitleDefault';
  // The error codes of the product's install (after the desktop app's) begin with this letter.
  var PRODUCT_INSTALL_CODE_PREFIX = 'C';
  var DEFAULT_PROGRESS_UPDATE_MS = 1000;

  var state = {
    dictionary: {},
    warnedKeys: {},
    productName: '',
    contentURL: '',
    environment: '',
    iconInProgressBar: true,
    isTestWorkflow: false,
    progressUpdateTime: DEFAULT_PROGRESS_UPDATE_MS,
    brennActionUrl: '',
    shownProgress: 0,
    targetProgress: 0,
    progressFrame: 0,
    content: null,
    openDialog: null
  };

  function byId(id) {
    return document.getElementById(id);
  }

  // ---- Bridge -------------------------------------------------------------------------------------------------

  function log(level, text) {
    var bridge = window.JSObject;
    if (bridge) bridge[level](String(text));
  }

  // One page message: objects are sent as JSON, everything else as text.
  function send(name, value) {
    var text = '';
    if (value !== undefined && value !== null) text = typeof value === 'object' ? JSON.stringify(value) : String(value);
    var bridge = window.JSObject;
    if (bridge) bridge.messageFromHtml(name, text);
  }

  // Errors nobody caught. The page's files are separate origins to each other, so errors of its own script
  // reach this handler without details: the entry points below report theirs through reportError.
  window.onerror = function (message, source, line, column) {
    log('logError', 'Page script error: ' + message + ' at ' + source + ':' + line + ':' + column);
    return false;
  };

  function reportError(error, where) {
    var details = error && error.stack ? error.message + '\n' + error.stack : String(error);
    log('logError', 'Page script error in ' + where + ': ' + details);
  }

  // fn, with its errors reported instead of thrown.
  function guarded(fn, where) {
    return function () {
      try {
        return fn.apply(this, arguments);
      } catch (error) {
        reportError(error, where);
        return undefined;
      }
    };
  }

  // ---- Texts --------------------------------------------------------------------------------------------------

  function lookup(key) {
    var dictionary = state.dictionary;
    if (typeof key !== 'string' || key === '' || !Object.prototype.hasOwnProperty.call(dictionary, key)) return null;
    var entry = dictionary[key];
    if (entry === null || typeof entry !== 'object' || typeof entry.message !== 'string') return null;
    return entry.message;
  }

  function warnMissing(key) {
    if (Object.prototype.hasOwnProperty.call(state.warnedKeys, key)) return;
    state.warnedKeys[key] = true;
    log('logWarn', 'No text in the dictionary for the key "' + key + '"');
  }

  // "{0}", "{1}", ... replaced by the parameters, each as text.
  function format(text, params) {
    for (var i = 0; i < params.length; i++) text = text.split('{' + i + '}').join(String(params[i]));
    return text;
  }

  // The text of key with its parameters; the key itself when the dictionary has none.
  function t(key) {
    var params = Array.prototype.slice.call(arguments, 1);
    var text = lookup(key);
    if (text === null) {
      warnMissing(String(key));
      return String(key);
    }
    return format(text, params);
  }

  // An alert's text: a missing key falls back to the generic error text.
  function alertText(key, fallbackKey, params) {
    var text = lookup(key);
    if (text === null) {
      warnMissing(String(key));
      text = lookup(fallbackKey);
      if (text === null) {
        warnMissing(fallbackKey);
        text = fallbackKey;
      }
    }
    return format(text, params || []);
  }

  function localise(root) {
    var elements = root.querySelectorAll('[data-key]');
    for (var i = 0; i < elements.length; i++) elements[i].textContent = t(elements[i].getAttribute('data-key'));
    var names = root.querySelectorAll('[data-role="product-name"]');
    for (var j = 0; j < names.length; j++) names[j].textContent = state.productName;
  }

  // ---- Values of native messages ------------------------------------------------------------------------------

  // The data of a native message as an object: {} for none, and for a text that is not a JSON object (logged).
  function parseData(name, data) {
    if (typeof data !== 'string' || data.trim() === '') return {};
    try {
      var value = JSON.parse(data);
      if (value !== null && typeof value === 'object' && !Array.isArray(value)) return value;
    } catch (e) {
      // reported below
    }
    log('logError', 'The data of "' + name + '" is not a JSON object');
    return {};
  }

  // Booleans arrive as JSON booleans or as the texts "true" and "false".
  function flag(value) {
    return value === true || value === 'true';
  }

  function text(value) {
    if (value === undefined || value === null) return '';
    return typeof value === 'string' ? value : String(value);
  }

  function isWebUrl(url) {
    if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) return false;
    try {
      var parsed = new URL(url);
      return parsed.protocol === 'http:' || parsed.protocol === 'https:';
    } catch (e) {
      return false;
    }
  }

  function originOf(url) {
    try {
      return new URL(url).origin;
    } catch (e) {
      return '';
    }
  }

  function openExternal(url) {
    if (!isWebUrl(url)) {
      log('logWarn', 'Not opening a link that is not http or https');
      return false;
    }
    send('openurl', url);
    return true;
  }

  // "initialize" is written without escaping: when a value breaks the JSON, the members are read one by one and
  // the dictionary, written last and raw, is taken from behind its key.
  function parseInitialize(data) {
    try {
      var value = JSON.parse(data);
      if (value !== null && typeof value === 'object') return value;
    } catch (e) {
      // recovered below
    }
    log('logError', 'The data of "initialize" is not valid JSON; reading its members one by one');
    var values = {};
    var marker = '"localizationStringMap":';
    var at = data.indexOf(marker);
    var head = at >= 0 ? data.slice(0, at) : data;
    var member = /"([A-Za-z]+)":"([^"]*)"/g;
    var match;
    while ((match = member.exec(head)) !== null) values[match[1]] = match[2];
    if (at >= 0) {
      var tail = data.slice(at + marker.length).replace(/\s+$/, '');
      if (tail.charAt(tail.length - 1) === '}') tail = tail.slice(0, -1);
      try {
        values.localizationStringMap = JSON.parse(tail);
      } catch (e) {
        log('logError', 'The dictionary of "initialize" is not valid JSON');
      }
    }
    return values;
  }

  // ---- Screens and dialogs ------------------------------------------------------------------------------------

  function showScreen(id) {
    closeDialog();
    var screens = document.querySelectorAll('.screen');
    for (var i = 0; i < screens.length; i++) screens[i].hidden = screens[i].id !== 'screen-' + id;
  }

  function defaultButton(dialog) {
    var primaries = dialog.querySelectorAll('.actions .primary');
    for (var i = 0; i < primaries.length; i++) {
      if (!primaries[i].hidden) return primaries[i];
    }
    return dialog.querySelector('[data-cancel]');
  }

  function openDialog(id, focusTarget) {
    closeDialog();
    var dialog = byId('dialog-' + id);
    localise(dialog);
    dialog.showModal();
    state.openDialog = dialog;
    var target = focusTarget || defaultButton(dialog);
    if (target) target.focus();
  }

  function closeDialog() {
    var dialog = state.openDialog;
    state.openDialog = null;
    if (dialog && dialog.open) dialog.close();
  }

  // The user's answer: the dialog goes, then native code hears of it.
  function answer(name, value) {
    closeDialog();
    send(name, value);
  }

  function clickIfEnabled(button) {
    if (button && !button.hidden && !button.disabled) button.click();
  }

  function onDialogKey(event) {
    var dialog = state.openDialog;
    if (!dialog) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      clickIfEnabled(dialog.querySelector('[data-cancel]'));
    } else if (event.key === 'Enter') {
      var target = event.target;
      if (target && target.tagName === 'BUTTON') return;
      event.preventDefault();
      clickIfEnabled(defaultButton(dialog));
    }
  }

  function setHidden(id, hidden) {
    byId(id).hidden = hidden;
  }

  // A list of radio choices under `container`, texts from `textOf(id)`.
  function fillChoices(container, groupName, ids, textOf) {
    container.textContent = '';
    ids.forEach(function (id) {
      var label = document.createElement('label');
      label.className = 'option';
      var input = document.createElement('input');
      input.type = 'radio';
      input.name = groupName;
      input.value = id;
      var caption = document.createElement('span');
      caption.textContent = textOf(id);
      label.appendChild(input);
      label.appendChild(caption);
      container.appendChild(label);
    });
  }

  function chosen(groupName) {
    var checked = document.querySelector('input[name="' + groupName + '"]:checked');
    return checked ? checked.value : '';
  }

  // ---- Native messages ----------------------------------------------------------------------------------------

  function onInitialize(data) {
    var values = parseInitialize(typeof data === 'string' ? data : '');
    var dictionary = values.localizationStringMap;
    state.dictionary = dictionary !== null && typeof dictionary === 'object' ? dictionary : {};
    state.warnedKeys = {};
    state.productName = text(values.applicationName);
    state.contentURL = text(values.contentURL);
    state.environment = text(values.environment);
    state.iconInProgressBar = values.iconInProgressBar === undefined ? true : flag(values.iconInProgressBar);
    state.isTestWorkflow = flag(values.isTestWorkflow);
    var locale = text(values.locale);
    if (/^[A-Za-z]{2,3}(_[A-Za-z0-9]{2,4})?$/.test(locale)) document.documentElement.lang = locale.replace('_', '-');
    document.title = state.productName;
    localise(document);
    document.body.classList.remove('uninitialised');
  }

  function onSpinner() {
    showScreen('spinner');
  }

  function onWelcome(data) {
    if (state.isTestWorkflow) {
      showTestPage();
      return;
    }
    var values = parseData('showWelcomeScreen', data);
    byId('welcome-title').textContent = t('WelcomeTitle', state.productName);
    byId('welcome-lead').textContent = t('WelcomeText', state.productName);
    setHidden('welcome-elevation', !flag(values.showElevationInfo));
    setHidden('welcome-sso', !flag(values.showSSOInfo));
    setHidden('welcome-pii', !flag(values.showPIINotice));
    showScreen('welcome');
    byId('welcome-continue').focus();
  }

  function showTestPage() {
    var select = byId('test-environment');
    var current = state.environment.toUpperCase();
    select.value = ENVIRONMENTS.indexOf(current) >= 0 ? current : ENVIRONMENTS[0];
    showScreen('test');
  }

  function onWebSSOPolling() {
    showScreen('websso');
  }

  function onSurvey(data) {
    var values = parseData('showSurveyScreen', data);
    var skillOnly = text(values.surveyQuestionsAlreadyFilled) === SURVEY_SKILL_ONLY;
    ['purpose', 'job', 'skill'].forEach(function (question) {
      var prefix = 'Survey' + question.charAt(0).toUpperCase() + question.slice(1) + '_';
      fillChoices(byId('survey-' + question).querySelector('.options'), 'survey-' + question,
        SURVEY_OPTIONS[question], function (id) { return t(prefix + id); });
    });
    setHidden('survey-purpose', skillOnly);
    setHidden('survey-job', skillOnly);
    byId('survey-continue').dataset.skillOnly = skillOnly ? 'true' : 'false';
    showScreen('survey');
  }

  function onPii() {
    showScreen('pii');
    byId('pii-continue').focus();
  }

  function onMainScreen(data) {
    var values = parseData('showMainScreen', data);
    var updateTime = parseInt(text(values.progressUpdateTime), 10);
    state.progressUpdateTime = isFinite(updateTime) && updateTime >= 0 ? updateTime : DEFAULT_PROGRESS_UPDATE_MS;
    state.brennActionUrl = text(values.brennActionUrl);
    setHidden('main-icon', !state.iconInProgressBar);
    if (byId('main-time').textContent === '') byId('main-time').textContent = t('EstimatingTime');
    showScreen('main');
    if (state.content === null) {
      if (flag(values.showCarousel) && isWebUrl(state.contentURL)) startRemoteContent();
      else showDefaultPanel('false', '');
    }
  }

  function onQuitting() {
    showScreen('quitting');
  }

  function onLaunching() {
    byId('launching-installed').textContent = t('ProductInstalled', state.productName);
    byId('launching-opening').textContent = t('OpeningProduct', state.productName);
    showScreen('launching');
    send('overrideCrossButtonState', 'true');
  }

  // ---- Progress -----------------------------------------------------------------------------------------------

  function setProgress(value) {
    state.shownProgress = value;
    var bar = byId('main-progress');
    byId('main-progress-fill').style.width = value + '%';
    bar.setAttribute('data-settled', value === state.targetProgress ? 'true' : 'false');
  }

  function animateProgress(target) {
    var from = state.shownProgress;
    var duration = state.progressUpdateTime;
    var start = null;
    if (state.progressFrame) cancelAnimationFrame(state.progressFrame);
    state.progressFrame = 0;
    state.targetProgress = target;
    byId('main-progress').setAttribute('aria-valuenow', String(Math.round(target)));
    if (duration <= 0 || from === target) {
      setProgress(target);
      return;
    }
    function step(now) {
      if (start === null) start = now;
      var done = Math.min(1, (now - start) / duration);
      setProgress(done >= 1 ? target : from + (target - from) * done);
      state.progressFrame = done >= 1 ? 0 : requestAnimationFrame(step);
    }
    byId('main-progress').setAttribute('data-settled', 'false');
    state.progressFrame = requestAnimationFrame(step);
  }

  function onProgress(data) {
    var values = parseData('updateProgress', data);
    var progress = parseFloat(text(values.progress));
    if (isFinite(progress)) animateProgress(Math.max(0, Math.min(100, progress)));
    var low = text(values.minutesLeftMin) || '0';
    var high = text(values.minutesLeftMax) || '0';
    var estimating = low === '0' && high === '0';
    byId('main-time').textContent = estimating ? t('EstimatingTime') : t('MinutesRemaining', low, high);
  }

  // ---- Content area -------------------------------------------------------------------------------------------

  function startRemoteContent() {
    var frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-popups');
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.className = 'content-frame pending';
    frame.id = 'main-frame';
    state.content = {
      frame: frame,
      origin: originOf(state.contentURL),
      ready: false,
      timer: setTimeout(function () { showDefaultPanel('true', state.contentURL); }, timings.contentReadyTimeoutMs)
    };
    setHidden('main-waiting', false);
    frame.src = state.contentURL;
    byId('main-content').appendChild(frame);
  }

  function postToContent(name, data) {
    var content = state.content;
    if (!content || !content.frame || !content.frame.contentWindow) return;
    content.frame.contentWindow.postMessage(JSON.stringify({ name: name, data: data }), content.origin);
  }

  function onContentReady() {
    var content = state.content;
    if (content.ready) return;
    content.ready = true;
    clearTimeout(content.timer);
    content.frame.classList.remove('pending');
    setHidden('main-waiting', true);
    postToContent('brennActionUrl', state.brennActionUrl);
  }

  function showDefaultPanel(timeOut, errorURL) {
    var content = state.content;
    if (content && content.defaultShown) return;
    if (content && content.frame) {
      clearTimeout(content.timer);
      content.frame.remove();
    }
    state.content = { defaultShown: true };
    byId('main-default-title').textContent = t('DefaultContentTitle', state.productName);
    setHidden('main-waiting', true);
    setHidden('main-default', false);
    send('defaultContentShown', { timeOut: timeOut, errorURL: errorURL });
  }

  function onDefaultContent(data) {
    var values = parseData('showDefaultContent', data);
    showDefaultPanel('false', text(values.errorURL));
  }

  function dropContentMessage(reason) {
    log('logWarn', 'A message of the content frame was dropped: ' + reason);
  }

  // Messages of the content frame: only from that frame's window at the content's origin, as JSON text
  // {"name": ..., "data": ...}; the listed names go on to native code, with links for http and https only.
  function onContentMessage(event) {
    var content = state.content;
    if (!content || !content.frame || event.source !== content.frame.contentWindow) {
      dropContentMessage('not from the content frame');
      return;
    }
    if (event.origin !== content.origin) {
      dropContentMessage('from another origin');
      return;
    }
    if (typeof event.data !== 'string') {
      dropContentMessage('not a text');
      return;
    }
    var message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      message = null;
    }
    if (message === null || typeof message !== 'object' || typeof message.name !== 'string') {
      dropContentMessage('not a message');
      return;
    }
    if (message.name === CONTENT_READY) {
      onContentReady();
      return;
    }
    if (RELAYED_MESSAGES.indexOf(message.name) < 0) {
      dropContentMessage('"' + message.name + '" is not passed on');
      return;
    }
    var value = message.data;
    if (value !== null && typeof value === 'object') {
      if (value.url !== undefined && value.url !== '' && !isWebUrl(value.url)) {
        dropContentMessage('a link that is not http or https');
        return;
      }
      send(message.name, value);
      return;
    }
    var data = text(value);
    if (message.name === 'openurl' && !isWebUrl(data)) {
      dropContentMessage('a link that is not http or https');
      return;
    }
    send(message.name, data);
  }

  function onSmsResponse(data) {
    var reply = data;
    try {
      reply = JSON.parse(data);
    } catch (e) {
      reply = text(data);
    }
    postToContent('sendSMSResponse', reply);
  }

  // ---- Dialogs ------------------------------------------------------------------------------------------------

  var errorDialog = { openLink: '' };

  function onErrorAlert(data) {
    var values = parseData('showErrorAlert', data);
    var param = text(values.errorParam);
    var titleKey = text(values.errorTitle);
    byId('error-title').textContent = alertText(titleKey || DEFAULT_ALERT_TITLE, DEFAULT_ALERT_TITLE);
    var message;
    if (flag(values.appendParamsAtEnd)) {
      message = alertText(text(values.errorType), GENERIC_ALERT_TEXT, ['']).trim();
      if (param !== '') message += ' ' + param;
    } else {
      message = alertText(text(values.errorType), GENERIC_ALERT_TEXT, [param]);
    }
    byId('error-text').textContent = message;
    var code = text(values.errorCode);
    // A product install error comes after the desktop app was installed: the dialog says so.
    var productFailed = code.charAt(0) === PRODUCT_INSTALL_CODE_PREFIX;
    byId('error-outcome').textContent = productFailed ? t('DesktopAppInstalledProductNot', state.productName) : '';
    setHidden('error-outcome', !productFailed);
    byId('error-code').textContent = code === '' ? '' : t('ErrorCode', code);
    setHidden('error-code', code === '');

    var moreInfo = text(values.moreInfoLink);
    var requirements = text(values.systemRequirementURL);
    errorDialog.moreInfo = moreInfo;
    errorDialog.requirements = requirements;
    errorDialog.openLink = isWebUrl(moreInfo) ? moreInfo : requirements;
    setHidden('error-more-info', !isWebUrl(moreInfo));
    setHidden('error-requirements', !isWebUrl(requirements));
    setHidden('error-open', !flag(values.showOpen));
    setHidden('error-retry', !flag(values.showRetry));
    setHidden('error-continue', !flag(values.showContinue));
    setHidden('error-yes', !flag(values.showYes));
    openDialog('error');
  }

  var locationDialog = { alertTitle: '', alertText: '' };

  function onPathErrorAlert(data) {
    var values = parseData('showPathErrorAlert', data);
    locationDialog.alertTitle = text(values.alertTitle);
    locationDialog.alertText = text(values.alertText);
    byId('location-title').textContent = alertText(locationDialog.alertTitle, DEFAULT_ALERT_TITLE);
    byId('location-text').textContent = alertText(locationDialog.alertText, GENERIC_ALERT_TEXT,
      [text(values.errorParam)]);
    var path = byId('location-path');
    path.textContent = text(values.installLocation);
    var incorrect = flag(values.incorrectLocation);
    path.classList.toggle('incorrect', incorrect);
    path.setAttribute('aria-invalid', incorrect ? 'true' : 'false');
    setHidden('location-icon', !flag(values.showAlertIcon));
    openDialog('location');
  }

  var compatibilityDialog = { requirements: '' };

  function onCompatibilityAlert(data) {
    var values = parseData('showCompatibilityErrorAlert', data);
    var list = byId('compatibility-failing');
    list.textContent = '';
    var failing = Array.isArray(values.failingList) ? values.failingList : [];
    failing.forEach(function (item) {
      if (item === null || typeof item !== 'object' || typeof item.type !== 'string' || item.type === '') return;
      var entry = document.createElement('li');
      var known = lookup('CompatibilityFailing_' + item.type);
      entry.textContent = known === null ? item.type : known;
      list.appendChild(entry);
    });
    list.hidden = list.childNodes.length === 0;
    compatibilityDialog.requirements = text(values.systemRequirementURL);
    setHidden('compatibility-requirements', !isWebUrl(compatibilityDialog.requirements));
    openDialog('compatibility');
  }

  function updateProxyLogin() {
    byId('proxy-login').disabled = byId('proxy-user').value.trim() === '';
  }

  function onProxyAlert() {
    byId('proxy-password').value = '';
    updateProxyLogin();
    openDialog('proxy', byId('proxy-user'));
  }

  function onQuitConfirmation(data) {
    var values = parseData('showQuitConfirmation', data);
    var options = Array.isArray(values.feedbackOptions) ? values.feedbackOptions.filter(function (key) {
      return typeof key === 'string' && key !== '';
    }) : [];
    var withFeedback = flag(values.showQuitConfirmationFeedback) && options.length > 0;
    var container = byId('quit-feedback').querySelector('.options');
    fillChoices(container, 'quit-feedback', withFeedback ? options : [], function (key) { return t(key); });
    setHidden('quit-feedback', !withFeedback);
    openDialog('quit');
  }

  var handlers = {
    initialize: onInitialize,
    showSpinnerScreen: onSpinner,
    showWelcomeScreen: onWelcome,
    showWebSSOPollingScreen: onWebSSOPolling,
    showSurveyScreen: onSurvey,
    showPiiScreen: onPii,
    showMainScreen: onMainScreen,
    showQuittingScreen: onQuitting,
    showLaunchingProductScreen: onLaunching,
    updateProgress: onProgress,
    showDefaultContent: onDefaultContent,
    sendSMSResponse: onSmsResponse,
    showErrorAlert: onErrorAlert,
    showPathErrorAlert: onPathErrorAlert,
    showCompatibilityErrorAlert: onCompatibilityAlert,
    showProxyAlert: onProxyAlert,
    showQuitConfirmation: onQuitConfirmation
  };

  // The entry point of native-to-page messages.
  window.messageFromNative = function (name, data) {
    if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(handlers, name)) {
      log('logDebug', 'Ignoring the native message "' + name + '"');
      return;
    }
    try {
      handlers[name](typeof data === 'string' ? data : '');
    } catch (error) {
      reportError(error, '"' + name + '"');
    }
  };

  // ---- Controls -----------------------------------------------------------------------------------------------

  function on(id, handler) {
    byId(id).addEventListener('click', guarded(handler, 'the click on ' + id));
  }

  function bindControls() {
    ['spinner-cancel', 'welcome-cancel', 'websso-cancel', 'main-cancel'].forEach(function (id) {
      on(id, function () { send('cancelButtonClicked', ''); });
    });

    on('welcome-continue', function () { send('welcomeContinueButtonClick', ''); });
    on('welcome-learn-more', function () {
      send('piiLearnMoreClicked', '');
      openExternal(t('PiiLearnMoreUrl'));
    });

    function testContinue(signIn) {
      send('testAppContinueButtonClicked', {
        signInClicked: signIn ? 'true' : 'false',
        environment: byId('test-environment').value
      });
    }
    on('test-sign-in', function () { testContinue(true); });
    on('test-skip', function () { testContinue(false); });

    on('survey-continue', function () {
      var skillOnly = byId('survey-continue').dataset.skillOnly === 'true';
      send('surveyContinueButtonClicked', {
        purpose: skillOnly ? '' : chosen('survey-purpose'),
        job: skillOnly ? '' : chosen('survey-job'),
        skill: chosen('survey-skill')
      });
    });

    on('pii-learn-more', function () {
      send('piiLearnMoreClicked', '');
      openExternal(t('PiiLearnMoreUrl'));
    });
    on('pii-account-preferences', function () {
      send('piiAccountPreferencesClicked', '');
      openExternal(t('PiiAccountPreferencesUrl'));
    });
    on('pii-continue', function () { send('piiContinueButtonClicked', ''); });

    ['error-retry', 'error-continue', 'error-yes'].forEach(function (id) {
      on(id, function () { answer('retryClicked', ''); });
    });
    on('error-open', function () { openExternal(errorDialog.openLink); });
    on('error-more-info', function () { openExternal(errorDialog.moreInfo); });
    on('error-requirements', function () { openExternal(errorDialog.requirements); });
    on('error-close', function () { answer('cancelButtonClicked', ''); });

    on('location-change', function () {
      send('locationChangeClicked', { alertTitle: locationDialog.alertTitle, alertText: locationDialog.alertText });
    });
    on('location-retry', function () { answer('locationRetryClicked', ''); });
    on('location-cancel', function () { answer('cancelButtonClicked', ''); });

    on('compatibility-requirements', function () { openExternal(compatibilityDialog.requirements); });
    on('compatibility-close', function () { answer('cancelButtonClicked', ''); });

    byId('proxy-user').addEventListener('input', guarded(updateProxyLogin, 'the proxy user name'));
    on('proxy-login', function () {
      var user = byId('proxy-user');
      var password = byId('proxy-password');
      if (user.value.trim() === '') return;
      var credentials = {
        userName: user.value,
        password: password.value,
        rememberMe: byId('proxy-remember').checked ? 'true' : 'false'
      };
      password.value = '';
      answer('proxyAlertLoginButtonClicked', credentials);
    });
    on('proxy-cancel', function () {
      byId('proxy-password').value = '';
      answer('cancelButtonClicked', '');
    });

    on('quit-yes', function () { answer('quitConfirmationYesClicked', chosen('quit-feedback')); });
    on('quit-no', function () { answer('quitConfirmationNoClicked', chosen('quit-feedback')); });

    var dialogs = document.querySelectorAll('dialog');
    for (var i = 0; i < dialogs.length; i++) {
      dialogs[i].addEventListener('cancel', function (event) {
        event.preventDefault();
        if (event.currentTarget.open) clickIfEnabled(event.currentTarget.querySelector('[data-cancel]'));
      });
    }
    document.addEventListener('keydown', guarded(onDialogKey, 'a key of a dialog'), true);

    // Nothing navigates the page: links would leave through "openurl", forms go nowhere.
    document.addEventListener('click', function (event) {
      var link = event.target && event.target.closest ? event.target.closest('a') : null;
      if (!link) return;
      event.preventDefault();
      openExternal(link.href);
    });
    document.addEventListener('submit', function (event) { event.preventDefault(); });
    window.addEventListener('message', guarded(onContentMessage, 'a message of the content frame'));
  }

  var readySent = false;
  document.addEventListener('DOMContentLoaded', function () {
    if (readySent) return;
    readySent = true;
    bindControls();
    showScreen('spinner');
    send('documentReady', '');
  });
})();
